#pragma once
// Reading a process's own account of itself from /proc/<pid>/status.
#include <fstream>
#include <string>
#include <sys/types.h>

namespace tovo_test {

// A field of /proc/<pid>/status ("Threads", "VmRSS" in KiB), 0 when it cannot
// be read.
inline long status_field(pid_t pid, const std::string &name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::stol(line.substr(name.size() + 1));
    return 0;
}

} // namespace tovo_test
