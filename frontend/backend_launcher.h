#pragma once
// Starting and stopping the backend `main` from the front end, on the main
// thread: before the browser exists and after its loop has ended. The
// launcher meets the backend only through its ports, `main.pid` and the
// first byte of its standard output.
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

enum backend_start_result {
    started = 1,
    executable_missing = 2,
    already_running = 3,
    not_responding = 4,
    start_timeout = 5,
    launch_failed = 6,
    ports_unavailable = 7,
    // A stop signal came during the start: the backend started is stopped,
    // and no alert is shown.
    start_interrupted = 8,
};

namespace backend_launcher {

inline constexpr int web_port = 8080;
inline constexpr int debugger_port = 8081;
inline constexpr int control_port = 27027;
inline constexpr int remote_control_port = 27028;

// Seconds a newly started backend gets to answer both probes (and, at most,
// to write its first byte); a backend found running gets found_running_timeout.
inline constexpr double start_timeout_seconds = 30.0;
inline constexpr double found_running_timeout_seconds = 3.0;
inline constexpr std::chrono::milliseconds probe_interval{50};
// "Can take up to a minute", the restart alert tells the user; no longer.
inline constexpr std::chrono::seconds stop_wait_limit{60};

// How alerts reach the user (a modal dialog in the program; tests record them).
using alert_presenter = std::function<void(const std::string &title, const std::string &text)>;
void set_alert_presenter(alert_presenter presenter);

// Asked throughout the start's waits (every probe_interval): whether a stop
// signal has come, which ends the start at once.
void set_stop_check(std::function<bool()> stop_requested);

// How long a backend stopped because a stop signal ended the start gets
// before it is killed (stop_wait_limit unless set; tests shorten it).
void set_interrupted_start_stop_limit(std::chrono::milliseconds limit);

// The folder the backend `main` is looked for in: by default the folder of
// this program's executable.
void set_program_folder(const std::string &folder);

} // namespace backend_launcher

std::string frontend_pid_path(); // app_support_dir()/tovo.pid
// Holds the pid of a TOVO whose window has gone while it stops the backend
// (up to stop_wait_limit): a second start then says so rather than that
// TOVO runs, with no window in sight.
std::string frontend_stopping_path(); // app_support_dir()/tovo.stopping
void mark_frontend_stopping();
void clear_frontend_stopping();
std::string backend_pid_path(); // app_support_dir()/main.pid
std::string backend_path();     // the file "main" beside this program
std::string backend_log_path(); // the backend's log, "tovo.log" beside it

bool check_single_instance();
// `timeout`: seconds a newly started backend gets to answer.
bool launch_backend(double timeout = backend_launcher::start_timeout_seconds);
// Asks the backend (27027) and our remote-control thread (27028) to stop and
// waits, at most `limit`, while main.pid names a live backend; a backend still
// running then is killed (SIGKILL).
void stop_backend(std::chrono::milliseconds limit = backend_launcher::stop_wait_limit);
bool check_previous_run();
// Whether main.pid names `pid` (whether or not that process still runs).
bool backend_pidfile_names(pid_t pid);
void remove_backend_pidfile();
int start_backend_with_restart(double timeout);
int start_backend(double timeout);
bool wait_for_backend(double timeout);
// True when the launch failed: no child, or no first byte within `timeout` s.
bool launch_and_wait_output(const std::string &path, double timeout);
void show_alert(const std::string &title, const std::string &text);
