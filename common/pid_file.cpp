/*
 * Decides whether a pid file names a running copy of a program, and creates and removes such
 * files. inspect_pidfile reads the pid, checks it with process_is_alive and compares executable
 * names, collecting log lines rather than logging them. The pidfile_names_* wrappers log those
 * lines through log_finding. write_pidfile and remove_pidfile report failure as -1 with errno,
 * which pid_file_failure_cause turns into text for the user.
 */
#include "common/pid_file.h"

#include "common/files.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/process_info.h"
#include "common/user_folders.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace {

// The first whitespace-delimited decimal number of the file; 0 when there is
// none or it is not a usable pid.
pid_t read_pid(const std::string &path) {
    std::string text;
    if (!read_whole_file(path, text)) // never waits on a FIFO
        return 0;
    std::istringstream in(text);
    long long pid = 0;
    // Reading into long long lets values that pid_t cannot hold be caught; "99999999999" gives 0.
    if (!(in >> pid) || pid <= 0 || pid > INT_MAX)
        return 0;
    return static_cast<pid_t>(pid);
}

} // namespace

pidfile_finding inspect_pidfile(const std::string &path, const std::string &executable_name) {
    pidfile_finding finding;
    // For a missing file, names_process is false and there are no log lines.
    if (!file_exists(path))
        return finding;
    const pid_t pid = read_pid(path);
    if (pid == 0) {
        finding.log_lines.push_back("pidfile exists without a valid pid: " + path);
        return finding;
    }
    finding.log_lines.push_back("pidfile exists with pid: " + std::to_string(pid));
    try {
        // A dead process answers false after logging only the pid line, as a stale file.
        if (!process_is_alive(pid))
            return finding;
    } catch (const std::exception &) {
        const int e = errno;
        // The message takes its error code from errno, not from the caught exception.
        finding.log_lines.push_back("Failed get info for pid: " + std::to_string(pid) +
                                    " error code: " + std::to_string(e) +
                                    " errmsg: " + std::strerror(e));
        return finding;
    }
    try {
        // A name lookup that throws leaves names_process false and adds no line.
        finding.names_process = executable_name_of_pid(pid) == executable_name;
    } catch (const std::exception &) {
    }
    return finding;
}

pidfile_finding inspect_pidfile_of_this_program(const std::string &path) {
    std::string own_name;
    try {
        own_name = executable_name_of_pid(::getpid());
    } catch (const std::exception &) {
        // Without its own name the program cannot match, so it answers false with no lines.
        return {};
    }
    return inspect_pidfile(path, own_name);
}

namespace {

bool log_finding(const pidfile_finding &finding) {
    for (const std::string &line : finding.log_lines)
        log_message(line);
    // The lines are logged whatever the answer.
    return finding.names_process;
}

} // namespace

bool pidfile_names_process(const std::string &path, const std::string &executable_name) {
    return log_finding(inspect_pidfile(path, executable_name));
}

bool pidfile_names_this_program(const std::string &path) {
    return log_finding(inspect_pidfile_of_this_program(path));
}

int write_pidfile(const std::string &path) {
    // O_EXCL: of two programs starting at once, exactly one gets the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const std::string text = std::to_string(::getpid());
    // A short write counts as a failure.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close runs even after a failed write, so the descriptor is never left open, and its own
    // failure also counts.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        const int error = errno; // the caller tells why
        ::unlink(path.c_str());
        // Restored after unlink, which may set errno itself; removing the partial file lets a
        // later O_EXCL create succeed.
        errno = error;
        return -1;
    }
    return 0;
}

int remove_pidfile(const std::string &path) {
    const int removed = std::remove(path.c_str());
    if (removed == 0)
        return 0;
    log_message("Could not delete pid file! remove err code: " + std::to_string(removed));
    const int removal_error = errno;
    // Example: "/run/x.pid" held by pid 4242 moves to "/run/x.pid4242".
    const int renamed = std::rename(path.c_str(), (path + std::to_string(::getpid())).c_str());
    if (renamed == 0)
        return 0;
    log_message("Could not rename pid file either! rename err code: " + std::to_string(renamed));
    // Why it stays is why it could not be removed (the rename fails for the
    // same reason, or only for want of a place beside it).
    errno = removal_error;
    return renamed;
}

std::string pid_file_failure_cause(const std::string &path, int error) {
    const std::string folder_failure = folder_making_failure(dir_name(path));
    // An empty folder failure means the folder is usable, so the error code itself is the cause.
    return folder_failure.empty() ? std::string(std::strerror(error)) : folder_failure;
}

bool is_process_alive(pid_t pid) {
    return process_is_alive(pid);
}

std::string get_executable_name(pid_t pid) {
    return executable_name_of_pid(pid);
}
