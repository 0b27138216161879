#pragma once
// Points the process log at a private file for one test and reads it back.
#include "common/logger.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace tovo_test {

class log_capture {
public:
    log_capture() {
        std::string folder = (std::filesystem::temp_directory_path() / "tovo-log-XXXXXX").string();
        folder_ = ::mkdtemp(folder.data()) ? folder : std::string();
        set_log_file(folder_, "test.log");
    }
    ~log_capture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    // Everything logged since the capture began.
    std::string text() const {
        std::ifstream in(folder_ + "/test.log");
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool contains(const std::string &fragment) const {
        return text().find(fragment) != std::string::npos;
    }
    const std::string &folder() const { return folder_; }

private:
    std::string folder_;
};

} // namespace tovo_test
