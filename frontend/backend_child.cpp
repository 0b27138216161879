#include "frontend/backend_child.h"

#include "common/logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace backend_child {
namespace {

using clock_type = std::chrono::steady_clock;

// The child's pid and whether it has been reaped. The drain thread never
// touches these; the main thread alone starts, reaps and stops the child.
std::mutex state_mutex;
pid_t child_pid = -1;
bool child_reaped = false;
// The wait status of the reaped child; -1 when another reaped it.
int child_status = -1;
std::atomic<unsigned long long> drained{0};

// Reads until the end of the stream and discards; closes its end then.
void drain(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            drained += static_cast<unsigned long long>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(fd);
}

// How often a wait asks whether it has been interrupted.
constexpr std::chrono::milliseconds interruption_check{50};

// Waits at most `timeout` for one byte; 1 read, 0 end of stream or error, -1
// timeout, -2 interrupted.
int read_first_byte(int fd, std::chrono::milliseconds timeout,
                    const std::function<bool()> &interrupted) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        if (interrupted && interrupted())
            return -2;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        const int ready =
            ::poll(&p, 1, static_cast<int>(std::min(left, interruption_check).count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue; // the loop looks at the deadline again
        if (ready < 0)
            return 0;
        char byte;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 1 ? 1 : 0;
    }
}

// Reaps `pid` if it has ended; true once it has (or another reaped it).
bool reaped(pid_t pid, int &status) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid)
        return true;
    status = -1;
    return r < 0 && errno == ECHILD;
}

bool wait_for_exit(pid_t pid, std::chrono::milliseconds timeout, int &status) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        if (reaped(pid, status))
            return true;
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Whole milliseconds as the log says them: "1.5 s", "60 s".
std::string seconds_text(std::chrono::milliseconds duration) {
    const long long ms = duration.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + " s";
}

int stop_and_reap(pid_t pid, std::chrono::milliseconds grace) {
    int status = -1;
    ::kill(pid, SIGTERM);
    if (!wait_for_exit(pid, grace, status)) {
        // A hung or stopped (SIGSTOP) child ends only so; that it was killed,
        // and not stopped, is what the log must say.
        log_message("main did not end within " + seconds_text(grace) +
                    " of SIGTERM: killing it (pid " + std::to_string(pid) + ", SIGKILL)");
        ::kill(pid, SIGKILL);
        wait_for_exit(pid, std::chrono::seconds(5), status);
    }
    return status;
}

} // namespace

launch_outcome launch(const std::string &path, std::chrono::milliseconds first_byte_timeout,
                      const std::function<bool()> &interrupted) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return launch_outcome::no_child;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // In a process group of its own the backend reads nothing from the
    // terminal it no longer controls (a read would stop it).
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The front end may block or ignore signals (SIGPIPE is ignored); the
    // backend must start with the default dispositions and an empty mask, or
    // it would never see the SIGTERM that stops it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A process group of its own: Ctrl+C in the terminal TOVO was started
    // from (or that terminal's end) signals TOVO's group, and reaches the
    // backend only through TOVO's own stop, never beside it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETPGROUP);

    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Our copy of the write end must go at once: while any process holds it
    // the pipe never reports the end of the stream.
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return launch_outcome::no_child;
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        child_pid = pid;
        child_reaped = false;
        child_status = -1;
    }

    const int first = read_first_byte(fds[0], first_byte_timeout, interrupted);
    if (first == 1) {
        drained += 1;
        std::thread(drain, fds[0]).detach();
        return launch_outcome::first_byte;
    }
    ::close(fds[0]);
    stop();
    return first == 0    ? launch_outcome::no_output
           : first == -2 ? launch_outcome::interrupted
                         : launch_outcome::timed_out;
}

pid_t pid() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return child_pid;
}

bool reap_if_exited() {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (child_pid <= 0)
        return false;
    if (!child_reaped)
        child_reaped = reaped(child_pid, child_status);
    return child_reaped;
}

std::string how_it_ended() {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!child_reaped || child_status < 0)
        return "";
    if (WIFEXITED(child_status))
        return "exit code " + std::to_string(WEXITSTATUS(child_status));
    if (!WIFSIGNALED(child_status))
        return "";
    const int signal = WTERMSIG(child_status);
    const char *name = ::sigabbrev_np(signal);
    return "killed by signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

bool ended_with_success() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return child_reaped && child_status >= 0 && WIFEXITED(child_status) &&
           WEXITSTATUS(child_status) == 0;
}

bool stop(std::chrono::milliseconds grace) {
    pid_t running = -1;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (child_pid <= 0 || child_reaped)
            return false;
        running = child_pid;
    }
    const int status = stop_and_reap(running, grace);
    std::lock_guard<std::mutex> lock(state_mutex);
    child_reaped = true;
    child_status = status;
    return true;
}

unsigned long long drained_bytes() {
    return drained.load();
}

} // namespace backend_child
