#pragma once
// The files of a benchmark run: their folder, removed at the end of the run,
// and the room left in it, for the cause of a write that failed.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace tovo_bench {

// " (N bytes free in FOLDER)", or "" when that cannot be told.
inline std::string free_space_note(const std::string &folder) {
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(folder, error);
    return error ? "" : " (" + std::to_string(space.available) + " bytes free in " + folder + ")";
}

// The folder of a run's scratch files, removed when the run ends, whether it
// failed or not.
class scratch_folder {
public:
    explicit scratch_folder(std::string path) : path_(std::move(path)) {}
    ~scratch_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;

private:
    std::string path_;
};

} // namespace tovo_bench
