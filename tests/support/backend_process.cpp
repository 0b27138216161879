/*
 * Runs the backend executable as a child process inside a private temporary tree. The constructor
 * copies the folder named by TOVO_DIST_DIR, or reuses another instance's, and creates the home,
 * data and config folders. start() forks and execs `main` with those folders in its environment,
 * and a reader thread collects its standard output into a buffer guarded by stdout_mutex_ and
 * signalled through stdout_changed_. wait_until_ready needs both the first stdout line and a PING
 * answered on the control port, which control_request reaches through a bounded non-blocking
 * loopback TCP exchange. wait_for_exit polls waitpid and caches the exit code that running, stop
 * and end_process rely on; the destructor ends the child, joins the reader and removes the
 * temporary root.
 */
#include "tests/support/backend_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char **environ;

namespace tovo_test {
namespace {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

// mkdtemp replaces the trailing XXXXXX in place, so the returned pattern is the path of the folder
// it created; an unset or empty TMPDIR falls back to /tmp.
std::string make_temp_root() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovo-backend-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    return pattern;
}

// Clamped at zero so it can be passed straight to poll: a deadline already past gives 0, which
// makes poll return at once instead of blocking forever as a negative timeout would.
int milliseconds_left(clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A prefix match that includes the '=', so "HOMEPAGE=x" is kept while "HOME=/root" is dropped.
bool is_user_folder_variable(const std::string &entry) {
    for (const char *name : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_DOCUMENTS_DIR="})
        if (entry.rfind(name, 0) == 0)
            return true;
    return false;
}

} // namespace

backend_process::backend_process() : backend_process(options{}) {}

// The temporary root is always created, even when folders are shared through `beside`, so root_
// can hold the stderr file and is what the destructor removes.
backend_process::backend_process(options opts)
    : ready_timeout_(opts.ready_timeout), argv0_(opts.argv0), run_as_(opts.run_as) {
    const char *dist = std::getenv("TOVO_DIST_DIR");
    if (dist == nullptr || *dist == '\0')
        throw std::runtime_error("TOVO_DIST_DIR is not set");
    root_ = make_temp_root();
    if (opts.capture_stderr)
        stderr_path_ = root_ + "/stderr";
    // same_program_folder only has an effect together with `beside`; without `beside` a fresh copy
    // is always made.
    if (opts.beside && opts.same_program_folder) {
        program_folder_ = opts.beside->program_folder_;
    } else {
        program_folder_ = root_ + "/dist";
        // copy_symlinks copies links as links, so the copy keeps the same layout of links as the
        // distribution folder.
        fs::copy(dist, program_folder_,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // A copy of a folder a backend already ran in must start clean.
        for (const char *leftover : {"tovo.log", "configuration_tovo.xml"})
            fs::remove(program_folder_ + "/" + leftover);
    }
    // Shared folders are only path strings copied from the other instance; they live under its
    // root_, so they disappear when that instance is destroyed, not this one.
    if (opts.beside) {
        owns_user_folders_ = false;
        home_ = opts.beside->home_;
        data_home_ = opts.beside->data_home_;
        config_home_ = opts.beside->config_home_;
    } else {
        home_ = root_ + "/home";
        data_home_ = root_ + "/data";
        config_home_ = root_ + "/config";
        for (const std::string &folder : {home_, data_home_, config_home_})
            fs::create_directories(folder);
    }
}

// The child is ended and the reader joined first, so nothing is still writing stderr or the tree
// when they are read and removed.
backend_process::~backend_process() {
    end_process();
    // Passed on, so that a sanitizer's report still shows in the test's output.
    if (const std::string said = stderr_text(); !said.empty())
        std::cerr << "backend's standard error:\n" << said;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

// Signals only a child that was started and has no cached exit code: SIGTERM, up to 5 s, then
// SIGKILL and up to 30 s to reap. It can run more than once, because the join is guarded and the
// descriptor is reset to -1.
void backend_process::end_process() {
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(5s)) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(30s);
        }
    }
    {
        std::lock_guard<std::mutex> lock(stdout_mutex_);
        // Set under the mutex; the reader checks it at the top of each turn, so it stops within
        // one 100 ms poll even if the child never closes its output.
        stop_reading_ = true;
    }
    if (stdout_reader_.joinable())
        stdout_reader_.join();
    if (stdout_fd_ >= 0)
        ::close(stdout_fd_);
    stdout_fd_ = -1;
}

std::string backend_process::app_support_dir() const {
    return data_home_ + "/Tovo";
}
std::string backend_process::pid_file() const {
    return app_support_dir() + "/main.pid";
}
std::string backend_process::log_path() const {
    return program_folder_ + "/tovo.log";
}
std::string backend_process::read_log() const {
    return read_file(log_path());
}

// A file that cannot be opened yields an empty string rather than an error.
std::string backend_process::read_file(const std::string &path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Precondition: run_as_ is set. lchown changes symlinks themselves rather than their targets.
// kept_owners_ entries are compared as whole paths, so they must be spelled as root_ plus the
// relative part, the way the iterator yields them.
void backend_process::give_folders_to_user() const {
    const auto give = [this](const fs::path &path) {
        for (const std::string &kept : kept_owners_)
            if (fs::path(kept) == path)
                return;
        if (::lchown(path.c_str(), run_as_->uid, run_as_->gid) != 0)
            throw std::runtime_error("lchown " + path.string() + ": " + std::strerror(errno));
    };
    // The directory iterator does not yield root_ itself, so it is given first.
    give(root_);
    for (const auto &entry : fs::recursive_directory_iterator(root_))
        give(entry.path());
}

void backend_process::start() {
    // One child per object: pid_ and exit_code_ describe a single run.
    if (pid_ > 0)
        throw std::logic_error("backend_process::start called twice");
    if (run_as_)
        give_folders_to_user();
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> environment;
    // The test's own user-folder variables are dropped, so the child sees only the ones appended
    // below.
    for (char **entry = environ; *entry != nullptr; ++entry)
        if (!is_user_folder_variable(*entry))
            environment.emplace_back(*entry);
    // An entry the test added in its place wins: the first of a name is the
    // one getenv finds.
    environment.insert(environment.end(), extra_environment_.begin(), extra_environment_.end());
    // Appended after extra_environment_, so an extra HOME=... added by the test comes first and is
    // the one the backend sees.
    environment.push_back("HOME=" + home_);
    environment.push_back("XDG_DATA_HOME=" + data_home_);
    environment.push_back("XDG_CONFIG_HOME=" + config_home_);
    // envp points into the strings of `environment`, which must not change size after this loop,
    // since reallocation would leave the pointers dangling.
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = program_folder_ + "/main";
    std::string argv0 = argv0_.empty() ? program : argv0_;
    char *argv[] = {argv0.data(), nullptr};
    // Filled in before fork so the child only has to call setrlimit.
    rlimit open_files{};
    if (open_file_limit_) {
        open_files.rlim_cur = open_file_limit_->first;
        open_files.rlim_max = open_file_limit_->second;
    }

    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the backend except the write end that dup2 places on
    // stdout. The reader therefore sees end of file once the child's copy closes.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // -1 when not capturing or when open fails; in both cases the child keeps the test's own
    // stderr.
    const int stderr_fd =
        stderr_path_.empty()
            ? -1
            : ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t child = ::fork();
    if (child < 0) {
        if (stderr_fd >= 0)
            ::close(stderr_fd);
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // setgroups and setgid come before setuid because an unprivileged process can no longer
        // change its groups. Setup failures exit 125 (ids or limit), 126 (chdir) or 127 (execve),
        // and wait_for_exit reports these as ordinary exit codes.
        if (run_as_ && (::setgroups(0, nullptr) != 0 || ::setgid(run_as_->gid) != 0 ||
                        ::setuid(run_as_->uid) != 0))
            ::_exit(125);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        if (stderr_fd >= 0)
            ::dup2(stderr_fd, STDERR_FILENO);
        // Standard input from /dev/null, so the backend never reads the test's input.
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            ::dup2(null_fd, STDIN_FILENO);
        // Start in a folder other than the program's, as a front end would.
        if (::chdir(home_.c_str()) != 0)
            ::_exit(126);
        // Applied after the ids are dropped, so a hard limit above the inherited one is refused
        // and the child exits 125.
        if (open_file_limit_ && ::setrlimit(RLIMIT_NOFILE, &open_files) != 0)
            ::_exit(125);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    if (stderr_fd >= 0)
        ::close(stderr_fd);
    // The parent's write end was closed just above; otherwise the pipe would never reach end of
    // file.
    pid_ = child;
    stdout_fd_ = pipe_fds[0];
    // Started only after stdout_fd_ is set, because the thread reads it right away; end_process
    // joins it.
    stdout_reader_ = std::thread([this] { read_stdout(); });
}

// Each turn checks stop_reading_, then waits at most 100 ms for data. End of file or any read
// error except EINTR ends the loop, and stdout_closed_ then wakes anyone waiting in
// first_stdout_line.
void backend_process::read_stdout() {
    char buffer[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(stdout_mutex_);
            if (stop_reading_)
                break;
        }
        pollfd readable{stdout_fd_, POLLIN, 0};
        // A timeout or a poll error both just go round again and recheck stop_reading_.
        if (::poll(&readable, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> lock(stdout_mutex_);
        if (n <= 0)
            break;
        stdout_.append(buffer, static_cast<std::size_t>(n));
        stdout_changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(stdout_mutex_);
    stdout_closed_ = true;
    stdout_changed_.notify_all();
}

std::string backend_process::stdout_text() const {
    std::lock_guard<std::mutex> lock(stdout_mutex_);
    return stdout_;
}

std::string backend_process::stderr_text() const {
    return stderr_path_.empty() ? std::string() : read_file(stderr_path_);
}

// Waits, up to the timeout, for a newline or for output to close, and returns the first line with
// its '\n' without consuming it: from "ready\nmore" it returns "ready\n". Output that closed
// without any newline gives nullopt.
std::optional<std::string> backend_process::first_stdout_line(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(stdout_mutex_);
    const bool complete = stdout_changed_.wait_for(lock, timeout, [this] {
        return stdout_.find('\n') != std::string::npos || stdout_closed_;
    });
    const auto end = stdout_.find('\n');
    if (!complete || end == std::string::npos)
        return std::nullopt;
    return stdout_.substr(0, end + 1);
}

// Both stages share one deadline: the first stdout line, then a PING every 50 ms, each allowed 2
// s, until the whole reply is exactly "+OK". It returns false early once the child has exited.
bool backend_process::wait_until_ready() {
    const auto deadline = clock::now() + ready_timeout_;
    if (!first_stdout_line(std::chrono::milliseconds(milliseconds_left(deadline))))
        return false;
    while (clock::now() < deadline) {
        if (!running())
            return false;
        if (control_request("PING", false, 2s) == std::optional<std::string>("+OK"))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void backend_process::start_and_wait() {
    start();
    if (!wait_until_ready())
        ADD_FAILURE() << "backend did not get ready; log:\n" << read_log();
}

// The socket is non-blocking, so connect, every send and every recv are bounded by the one
// deadline through poll. `closer` closes the socket on every return path.
std::optional<std::string> backend_process::control_request(const std::string &request,
                                                            bool close_write_side,
                                                            std::chrono::milliseconds timeout,
                                                            int port) const {
    const auto deadline = clock::now() + timeout;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::nullopt;
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_on_return{fd};

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback connect can finish at once and return 0. Otherwise EINPROGRESS means waiting for
    // writability, and SO_ERROR then reports the outcome, for example ECONNREFUSED when nothing
    // listens.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            return std::nullopt;
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, milliseconds_left(deadline)) <= 0)
            return std::nullopt;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return std::nullopt;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, milliseconds_left(deadline)) <= 0)
            return std::nullopt;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (close_write_side)
        ::shutdown(fd, SHUT_WR);
    // The reply is complete only when the server closes: a server that keeps the connection open
    // makes this return nullopt at the deadline, even if some bytes arrived.
    std::string reply;
    char buffer[1024];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, milliseconds_left(deadline)) <= 0)
            return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return reply;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return reply; // reset after the reply: what came is the reply
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
}

// The request's result is ignored, since the backend may exit without answering. Each step gets
// the full timeout, so the whole call can take up to twice that.
std::optional<int> backend_process::stop(std::chrono::milliseconds timeout) {
    control_request("SIGINT", false, timeout);
    return wait_for_exit(timeout);
}

void backend_process::send_signal(int signal_number) const {
    if (pid_ > 0)
        ::kill(pid_, signal_number);
}

// The exit code is cached because a reaped pid cannot be waited on again. waitpid returns 0 while
// the child runs, and the loop polls every 10 ms. A death by SIGTERM (15) gives 143, and an error
// such as ECHILD gives nullopt.
std::optional<int> backend_process::wait_for_exit(std::chrono::milliseconds timeout) {
    if (exit_code_)
        return exit_code_;
    if (pid_ <= 0)
        return std::nullopt;
    const auto deadline = clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        if (clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// A zero timeout means a single non-blocking waitpid; an object that was never started reports
// false.
bool backend_process::running() {
    return pid_ > 0 && !wait_for_exit(0ms);
}

} // namespace tovo_test
