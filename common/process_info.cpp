#include "common/process_info.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

bool process_is_alive(pid_t pid) {
    // kill(0) and kill(-1) address process groups, never one process.
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) == 0)
        return true;
    if (errno == EPERM)
        return true; // exists, but belongs to another user
    if (errno == ESRCH)
        return false;
    throw std::system_error(errno, std::generic_category(), "kill(" + std::to_string(pid) + ", 0)");
}

std::string executable_name_of_pid(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink((proc + "/exe").c_str(), path.data(), path.size());
    if (n > 0 && static_cast<std::size_t>(n) < path.size()) {
        path.resize(static_cast<std::size_t>(n));
        // An executable replaced by an upgrade while running still names the program.
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        const auto separator = path.find_last_of("/\\");
        return separator == std::string::npos ? path : path.substr(separator + 1);
    }
    const int readlink_error = errno;
    // The exe link is hidden for other users' processes and gone for zombies;
    // comm (the name, cut to 15 bytes) is still readable.
    std::ifstream comm(proc + "/comm");
    std::string name;
    if (std::getline(comm, name))
        return name;
    throw std::system_error(readlink_error, std::generic_category(), "readlink(" + proc + "/exe)");
}
