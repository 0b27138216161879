#pragma once
// A real backend under test: a private copy of the backend folder
// ($TOVO_DIST_DIR), private HOME / XDG_DATA_HOME / XDG_CONFIG_HOME, and
// `main` started from the copy. The test process must already be inside its
// own network namespace (tovo_isolated_test), which the backend inherits, so
// its fixed ports 8080 and 27027 never clash with another test's.
//
// Every wait is bounded. The destructor always ends what it started (SIGTERM,
// then SIGKILL after a bounded wait), reaps it and removes the folders.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace tovo_test {

using namespace std::chrono_literals;

class backend_process {
public:
    struct options {
        // Share the user folders (pid file, documents) of another backend, so
        // that the two meet as a second start of the same user would.
        const backend_process *beside = nullptr;
        // With `beside`: also run from its program folder (same log, same files).
        bool same_program_folder = false;
        std::chrono::milliseconds ready_timeout = 20s;
        // argv[0] for the backend; empty: the full path of its executable.
        std::string argv0;
        // Standard error into a file (stderr_text()), passed on to the
        // test's own when the object ends.
        bool capture_stderr = false;
        // Run `main` as this user and group, without supplementary groups
        // (the test itself runs as root): everything under the backend's
        // folders is given to that user at start(), except what keep_owner()
        // names, so a file root made there is as foreign to the backend as
        // one a start under sudo left behind.
        struct user_ids {
            uid_t uid;
            gid_t gid;
        };
        std::optional<user_ids> run_as;
    };

    backend_process(); // fresh folders, not started yet
    explicit backend_process(options opts);
    // Options with only capture_stderr set.
    static options capturing_stderr() {
        options opts;
        opts.capture_stderr = true;
        return opts;
    }
    ~backend_process();
    backend_process(const backend_process &) = delete;
    backend_process &operator=(const backend_process &) = delete;

    // One more NAME=value entry of `main`'s environment (before start()); it
    // also takes the place of HOME, XDG_DATA_HOME or XDG_CONFIG_HOME (the
    // folders above then keep naming the test's own).
    void add_environment(std::string entry) { extra_environment_.push_back(std::move(entry)); }
    // The open-file limit `main` starts with (before start()), as a desktop
    // session or `prlimit --nofile=soft:hard` sets it; unset: the test's own.
    void set_open_file_limit(unsigned long soft, unsigned long hard) {
        open_file_limit_ = std::make_pair(soft, hard);
    }

    // With options::run_as: `path` keeps its owner when the folders are
    // given to that user (before start()).
    void keep_owner(const std::string &path) { kept_owners_.push_back(path); }

    // Starts `main`. start_and_wait() also waits until it is ready (first
    // stdout line, and "PING" answered "+OK" on the control port).
    void start();
    bool wait_until_ready();
    void start_and_wait(); // fails the test (ADD_FAILURE) when not ready

    // Folders and files of this backend.
    const std::string &folder() const { return program_folder_; } // the backend folder copy
    const std::string &home() const { return home_; }
    std::string app_support_dir() const; // $XDG_DATA_HOME/Tovo
    std::string pid_file() const;        // app_support_dir()/main.pid
    std::string log_path() const;        // folder()/tovo.log
    std::string read_log() const;
    std::string read_file(const std::string &path) const;

    // One control-port request: connects to 127.0.0.1:port, sends `request`
    // (then shuts the write side when `close_write_side`), reads the reply
    // until the server closes. nullopt when no connection could be made or
    // no reply came within `timeout`.
    std::optional<std::string> control_request(const std::string &request,
                                               bool close_write_side = false,
                                               std::chrono::milliseconds timeout = 10s,
                                               int port = 27027) const;

    // Standard output read so far, and its first line (waits, bounded).
    std::string stdout_text() const;
    // Standard error written so far (with options::capture_stderr).
    std::string stderr_text() const;
    std::optional<std::string> first_stdout_line(std::chrono::milliseconds timeout = 20s);

    // "SIGINT" on the control port, then waits for the exit; the exit code.
    std::optional<int> stop(std::chrono::milliseconds timeout = 20s);
    void send_signal(int signal_number) const;
    // The exit code (128 + n for a death by signal n) once it has ended, or
    // nullopt if it still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    bool running();
    pid_t pid() const { return pid_; }

private:
    void give_folders_to_user() const;
    void read_stdout();
    void end_process();

    std::string root_; // temporary folder holding everything below (when owned)
    bool owns_user_folders_ = true;
    std::string program_folder_;
    std::string home_;
    std::string data_home_;
    std::string config_home_;
    std::chrono::milliseconds ready_timeout_;
    std::string argv0_;
    std::string stderr_path_; // empty: stderr is the test's own
    std::vector<std::string> extra_environment_;
    std::optional<std::pair<unsigned long, unsigned long>> open_file_limit_;
    std::optional<options::user_ids> run_as_;
    std::vector<std::string> kept_owners_;

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    int stdout_fd_ = -1;
    std::thread stdout_reader_;
    mutable std::mutex stdout_mutex_;
    std::condition_variable stdout_changed_;
    std::string stdout_;
    bool stdout_closed_ = false;
    bool stop_reading_ = false;
};

} // namespace tovo_test
