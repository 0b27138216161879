/*
 * Gives each test its own folder under the system temp directory and removes it, with its
 * contents, when the object goes out of scope. `read_text` and `write_text` move whole files as
 * raw bytes, and tests name files inside the folder with `/`.
 */
#pragma once
// A fresh folder for one test, removed with everything in it afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tovo_test {

class temp_folder {
public:
    // `mkdtemp` replaces the X's in place with a unique suffix and creates the folder. If it
    // fails, the constructor throws instead of handing out a path that does not exist.
    temp_folder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tovo-unit-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Errors are ignored here so that the destructor cannot throw while a test unwinds.
    ~temp_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted so that exactly one object removes the folder.
    temp_folder(const temp_folder &) = delete;
    temp_folder &operator=(const temp_folder &) = delete;

    const std::string &path() const { return path_; }
    // This is plain text concatenation with one slash, and it returns a string usable with the
    // path functions under test.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The file is read in binary mode, so line ends stay as they are. A file that cannot be opened
// yields an empty string.
inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Any existing file is replaced by exactly `text`.
inline void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace tovo_test
