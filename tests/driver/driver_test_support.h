#pragma once
// Shared pieces of the driver's network tests: the process log pointed at a
// private folder, and a port on the host side of the test namespace.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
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

// Narrows the range of ports the kernel hands out to sockets bound to port 0,
// for the life of the object, in the test's own network namespace (the range
// is a setting of each namespace). A small range makes two live sockets that
// were handed the same port a certainty rather than a rare chance.
class EphemeralPortRange {
public:
    EphemeralPortRange(int first, int last) {
        std::ifstream in(kPath);
        std::getline(in, previous_);
        write(std::to_string(first) + " " + std::to_string(last));
    }
    ~EphemeralPortRange() {
        try {
            write(previous_);
        } catch (const std::exception &) {
        }
    }
    EphemeralPortRange(const EphemeralPortRange &) = delete;
    EphemeralPortRange &operator=(const EphemeralPortRange &) = delete;

private:
    static constexpr const char *kPath = "/proc/sys/net/ipv4/ip_local_port_range";
    static void write(const std::string &range) {
        std::ofstream out(kPath);
        out << range << "\n";
        out.flush();
        if (!out)
            throw std::runtime_error(std::string("cannot write ") + kPath);
    }
    std::string previous_;
};

} // namespace tovo_test
