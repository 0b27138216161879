#pragma once
// Shared pieces of the driver's network tests: the process log pointed at a
// private folder, and a port on the host side of the test namespace.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/logger.h"

namespace tovo_test {

// Points the process log at a fresh folder for the life of the object.
class CapturedLog {
public:
    CapturedLog() {
        char pattern[] = "/tmp/tovo-driver-log-XXXXXX";
        folder_ = mkdtemp(pattern) ? pattern : "/tmp";
        set_log_file(folder_, "tovo.log");
    }
    ~CapturedLog() {
        unlink((folder_ + "/tovo.log").c_str());
        rmdir(folder_.c_str());
    }
    std::string text() const {
        std::ifstream in(folder_ + "/tovo.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool contains(const std::string &line) const {
        return text().find("] " + line + "\n") != std::string::npos;
    }

private:
    std::string folder_;
};

} // namespace tovo_test
