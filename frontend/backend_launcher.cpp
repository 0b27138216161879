#include "frontend/backend_launcher.h"

#include "common/files.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/pid_file.h"
#include "common/user_folders.h"
#include "frontend/backend_child.h"
#include "frontend/local_sockets.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace backend_launcher {
namespace {

alert_presenter &presenter() {
    static alert_presenter instance = [](const std::string &, const std::string &) {};
    return instance;
}

std::string &configured_program_folder() {
    static std::string folder;
    return folder;
}

std::function<bool()> &stop_check() {
    static std::function<bool()> check;
    return check;
}

std::chrono::milliseconds &interrupted_start_stop_limit() {
    static std::chrono::milliseconds limit = stop_wait_limit;
    return limit;
}

} // namespace

void set_interrupted_start_stop_limit(std::chrono::milliseconds limit) {
    interrupted_start_stop_limit() = limit;
}

void set_stop_check(std::function<bool()> stop_requested) {
    stop_check() = std::move(stop_requested);
}

void set_alert_presenter(alert_presenter p) {
    presenter() = std::move(p);
}

void set_program_folder(const std::string &folder) {
    configured_program_folder() = folder;
}

} // namespace backend_launcher

namespace {

using namespace backend_launcher;
using clock_type = std::chrono::steady_clock;

bool stop_requested() {
    return stop_check() && stop_check()();
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Why the last start gave up, as a sentence of its alert; set where it gives up.
std::string &start_failure() {
    static std::string sentence;
    return sentence;
}

std::string seconds_text(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

// A wait as a user reads it: the whole seconds it lasted (a wait of 10.4 s
// "did not answer within 10 s"), whatever bound it was given.
std::string waited_seconds_text(clock_type::time_point since) {
    return std::to_string(static_cast<long long>(seconds_since(since)));
}

// "port 8081, which another program uses" or "ports 8080 and 8081, which
// other programs use".
std::string ports_taken_text(const std::vector<int> &ports) {
    std::string list;
    for (std::size_t i = 0; i < ports.size(); ++i)
        list += (i == 0 ? "" : i + 1 == ports.size() ? " and " : ", ") + std::to_string(ports[i]);
    return ports.size() == 1 ? "port " + list + ", which another program uses"
                             : "ports " + list + ", which other programs use";
}

void show_start_failure(int result) {
    switch (result) {
    case executable_missing:
        show_alert("TOVO?", "It seems TOVO is missing a component (main). Please re-install TOVO.");
        break;
    case not_responding:
        show_alert("Failed to start TOVO", start_failure());
        break;
    case ports_unavailable:
        show_alert("Failed to start TOVO",
                   "TOVO was unable to allocate the local TCP/IP " + start_failure() +
                       ". TOVO needs the ports 8080, 8081, 27027 and 27028. Verify that ports are "
                       "available. Please contact support for assistance.");
        break;
    case already_running:
    case start_timeout:
    case launch_failed:
        show_alert("Failed to start TOVO", "Cannot start TOVO: " + start_failure() +
                                               " Please send log file " + process_logger().path() +
                                               " to support.");
        break;
    default:
        show_alert("Failed to start TOVO", "Cannot start TOVO due to an unknown error. Please "
                                           "send log file " +
                                               process_logger().path() + " to support.");
        break;
    }
}

// One probe's log line, written when what the probe finds changes (not every
// 50 ms): `state` says what counts as a change.
class probe_log {
public:
    void note(const std::string &state, const std::string &line) {
        if (state_ && *state_ == state)
            return;
        state_ = state;
        log_message(line);
    }

private:
    std::optional<std::string> state_;
};

// What a probe's log line adds when it could not even connect.
const char *connection_note(int socket) {
    return socket < 0 ? " (no connection)" : "";
}

// A backend of an earlier start is still running under main.pid.
bool backend_pidfile_names_backend() {
    return file_exists(backend_pid_path()) &&
           pidfile_names_process(backend_pid_path(), base_name(backend_path()));
}

pid_t pid_named_in(const std::string &path) {
    std::ifstream in(path);
    long long pid = 0;
    if (!(in >> pid) || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return -1;
    return static_cast<pid_t>(pid);
}

bool is_backend_process(pid_t pid) {
    try {
        return pid > 0 && is_process_alive(pid) &&
               get_executable_name(pid) == base_name(backend_path());
    } catch (const std::exception &) {
        return false; // gone while we looked
    }
}

// The start ends at a stop signal: the backend it started goes through its
// own stop (SIGTERM), with the time any stop of it gets. A second start
// meanwhile learns that this TOVO stops (tovo.stopping), not that it runs; a
// backend that hangs is killed once its time is up, and the log says so.
int interrupted_start() {
    const pid_t child = backend_child::pid();
    const std::chrono::milliseconds limit = interrupted_start_stop_limit();
    mark_frontend_stopping();
    log_message("A stop signal came during the start: stopping main (pid " + std::to_string(child) +
                ", SIGTERM; killed if it has not ended within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                " s), and quitting");
    if (backend_child::stop(limit))
        log_message("main (pid " + std::to_string(child) +
                    ") ended: " + backend_child::how_it_ended());
    if (pid_named_in(backend_pid_path()) == child && !is_backend_process(child))
        remove_backend_pidfile(); // a backend ended by SIGKILL leaves its pid file
    return start_interrupted;
}

// Our own child is also reaped; one left by an earlier front end is reaped by
// its parent.
void kill_backend(pid_t pid) {
    if (pid == backend_child::pid())
        backend_child::stop(std::chrono::milliseconds(0));
    else if (is_backend_process(pid))
        ::kill(pid, SIGKILL);
}

} // namespace

void show_alert(const std::string &title, const std::string &text) {
    log_message("Alert: " + title + ": " + text);
    backend_launcher::presenter()(title, text);
}

std::string frontend_pid_path() {
    return path_join(app_support_dir(), "tovo.pid");
}

std::string frontend_stopping_path() {
    return path_join(app_support_dir(), "tovo.stopping");
}

void mark_frontend_stopping() {
    write_file(std::to_string(::getpid()), frontend_stopping_path());
}

void clear_frontend_stopping() {
    ::unlink(frontend_stopping_path().c_str());
}

std::string backend_pid_path() {
    return path_join(app_support_dir(), "main.pid");
}

std::string backend_path() {
    const std::string &folder = backend_launcher::configured_program_folder();
    return path_join(folder.empty() ? program_folder(nullptr) : folder, "main");
}

std::string backend_log_path() {
    return path_join(dir_name(backend_path()), "tovo.log");
}

bool check_single_instance() {
    const std::string path = frontend_pid_path();
    if (pidfile_names_this_program(path)) {
        const pid_t running = pid_named_in(path);
        if (running > 0 && pid_named_in(frontend_stopping_path()) == running) {
            log_message("tovo pidfile exists, and that TOVO is still stopping! exiting!");
            show_alert("TOVO is still stopping",
                       "TOVO is still stopping: it waits for its \"main\" process to end, which "
                       "keeps the project's changes (at most " +
                           std::to_string(stop_wait_limit.count()) +
                           " s). Please start TOVO again once it has stopped.");
            return false;
        }
        log_message("tovo pidfile exists and seems we are already running! exiting!");
        show_alert("TOVO already running?", "It seems TOVO is already running. Only one instance "
                                            "of TOVO can run at the same time.");
        return false;
    }
    int stale_error = 0;
    if (file_exists(path)) {
        log_message("pidfile existed, but not running tovo.app? did we crash or were we "
                    "forcefully quitted?");
        if (remove_pidfile(path) != 0)
            stale_error = errno; // why the new one cannot be made, not "File exists"
    }
    if (write_pidfile(path) == 0)
        return true;
    const std::string cause = pid_file_failure_cause(path, stale_error != 0 ? stale_error : errno);
    log_message("Could not write pid file at: " + path + ": " + cause);
    show_alert("TOVO startup error", "Could not write pid file at: " + path + ": " + cause +
                                         ". Please check the folder's permissions.");
    return false;
}

bool check_previous_run() {
    return file_exists(backend_pid_path()) &&
           !pidfile_names_process(backend_pid_path(), base_name(backend_path()));
}

bool backend_pidfile_names(pid_t pid) {
    return pid > 0 && pid_named_in(backend_pid_path()) == pid;
}

void remove_backend_pidfile() {
    remove_pidfile(backend_pid_path());
}

bool launch_backend(double timeout) {
    if (check_previous_run()) {
        log_message("Detected that a previous run of main process was not ended gracefully.");
        // The backend starts a new log: the one of the run that ended badly is
        // what support needs, so it is kept first.
        std::string kept;
        if (keep_previous_log(backend_log_path())) {
            const std::string kept_path = previous_log_path(backend_log_path());
            log_message("The log of main from that run is kept as " + kept_path);
            kept = " The log of \"main\" from that run is kept as " + kept_path + ".";
        }
        show_alert("Warning", "It seems last run of TOVO did not shutdown gracefully. This may "
                              "have impacted your project. Please send log file " +
                                  process_logger().path() +
                                  " to support in case of a software error." + kept);
        remove_backend_pidfile();
    }
    log_message("Creating background Tovo server process");
    const int result = start_backend_with_restart(timeout);
    if (result == started) {
        log_message("main started successfully");
        return true;
    }
    if (result != start_interrupted)
        show_start_failure(result);
    return false;
}

int start_backend_with_restart(double timeout) {
    const int result = start_backend(timeout);
    if (result != already_running)
        return result;
    log_message("Tovo starting, but detected that main was already running fine. Asking main to "
                "shutdown... so that can restart it.");
    show_alert("Please wait",
               "TOVO needs to restart main. Press OK and please wait (can take up to a minute).");
    stop_backend();
    const int again = start_backend(timeout);
    if (again == already_running)
        start_failure() = "a \"main\" process still runs after TOVO asked it to stop.";
    return again;
}

int start_backend(double timeout) {
    log_message("Starting Tovo backend at path:");
    const std::string path = backend_path();
    log_message(path);
    if (!file_exists(path)) {
        log_message("Tovo backend executable not found. Exiting...");
        return executable_missing;
    }
    log_message("Creating backend processes...");
    if (backend_pidfile_names_backend()) {
        const auto asked = clock_type::now();
        if (wait_for_backend(found_running_timeout_seconds)) {
            log_message("TOVO detected main is running");
            return already_running;
        }
        if (stop_requested())
            return start_interrupted; // not ours to stop
        log_message("TOVO detected main is running, but main is not responding properly!");
        const std::string pid = std::to_string(pid_named_in(backend_pid_path()));
        // A stopped process (SIGSTOP) ends on SIGTERM only once it runs
        // again: the advice continues it first, and names the last resort,
        // which loses the changes it has not saved.
        start_failure() = "A \"main\" process (pid " + pid +
                          ") left running by an earlier start of TOVO did not answer within " +
                          waited_seconds_text(asked) +
                          " s, so TOVO cannot stop it and start a new one. Please end that "
                          "process (for example with: kill -CONT " +
                          pid + "; kill " + pid + ", or if it still runs a minute later: kill -9 " +
                          pid + ") and start TOVO again.";
        return not_responding;
    }
    // Every port is looked at, so that the alert names all that are taken.
    std::vector<int> taken;
    for (int port : {web_port, debugger_port, control_port, remote_control_port})
        if (!port_is_free(port)) {
            log_message("Port " + std::to_string(port) + " is not free: another program uses it");
            taken.push_back(port);
        }
    if (!taken.empty()) {
        start_failure() = ports_taken_text(taken);
        return ports_unavailable;
    }
    if (stop_requested())
        return start_interrupted; // nothing started yet
    if (launch_and_wait_output(path, timeout)) {
        if (stop_requested())
            return interrupted_start();
        log_message("Failed start backend");
        return launch_failed;
    }
    log_message("Waiting for backend to finish initialization");
    const auto probed = clock_type::now();
    if (wait_for_backend(timeout)) {
        log_message("Tovo backend process started...");
        return started;
    }
    if (stop_requested())
        return interrupted_start();
    log_message("Tovo backend process - never gave a response, timing out...");
    start_failure() = "its \"main\" process did not answer within " + waited_seconds_text(probed) +
                      " s and was stopped.";
    // Nobody will use or stop this backend: each attempt would leave one more
    // behind, holding the ports the next start needs.
    const pid_t child = backend_child::pid();
    log_message("Stopping the backend that never answered (pid " + std::to_string(child) + ")");
    if (backend_child::stop() && pid_named_in(backend_pid_path()) == child)
        remove_backend_pidfile(); // a backend ended by SIGKILL leaves its pid file
    return start_timeout;
}

bool launch_and_wait_output(const std::string &path, double timeout) {
    const auto bound = std::chrono::milliseconds(static_cast<long long>(timeout * 1000.0));
    std::string what;
    switch (backend_child::launch(path, bound, stop_requested)) {
    case backend_child::launch_outcome::first_byte:
        return false;
    case backend_child::launch_outcome::interrupted:
        log_message("main was stopped before it wrote anything: a stop signal came");
        return true;
    case backend_child::launch_outcome::no_child:
        what = "could not be started";
        break;
    case backend_child::launch_outcome::no_output:
        what = "ended before it wrote anything";
        break;
    case backend_child::launch_outcome::timed_out:
        what = "wrote nothing within " + seconds_text(timeout) + " s and was stopped";
        break;
    }
    log_message("main " + what);
    start_failure() = "its \"main\" process " + what + ".";
    return true;
}

bool wait_for_backend(double timeout) {
    bool ping_ok = false;
    bool get_ok = false;
    probe_log ping_log;
    probe_log get_log;
    const auto start = clock_type::now();
    for (;;) {
        if (!(timeout > seconds_since(start)) || stop_requested())
            return false;
        const int s1 = connect_local(control_port);
        const int s2 = connect_local(web_port);
        if (!ping_ok) {
            const std::string reply = send_and_receive(s1, "PING");
            ping_ok = !reply.empty();
            ping_log.note(std::to_string(s1 < 0) + reply,
                          "testing background process: PING 27027 result: " + log_excerpt(reply) +
                              " ok?: " + (ping_ok ? "1" : "0") + connection_note(s1));
        }
        if (!get_ok) {
            const std::string reply = send_and_receive(s2, "GET / HTTP/1.1\r\n\r\n");
            get_ok = reply.find("HTTP/1.1 200 OK") != std::string::npos;
            // A change is a new status line (headers such as Date change each
            // second); the whole start page, line ends and all, is cut and escaped.
            get_log.note(
                std::to_string(s2 < 0) + reply.substr(0, reply.find("\r\n")),
                "testing background process: GET on port 8080 result: " + log_excerpt(reply) +
                    " ok?: " + (get_ok ? "1" : "0") + connection_note(s2));
        }
        std::this_thread::sleep_for(probe_interval);
        close_socket(s2);
        close_socket(s1);
        if (ping_ok && get_ok)
            return true;
    }
}

void stop_backend(std::chrono::milliseconds limit) {
    // The backend removes main.pid just before it ends; its ports are free only
    // once the process itself has gone, so the wait covers both.
    const pid_t backend = pid_named_in(backend_pid_path());
    log_message("Sending SIGINT to main");
    const int s1 = connect_local(control_port);
    send_and_receive(s1, "SIGINT");
    log_message("Sending SIGINT to remote ctrl");
    const int s2 = connect_local(remote_control_port);
    send_and_receive(s2, "SIGINT");
    // A backend that died unreaped would still look alive (a zombie keeps its
    // pid and name), so our own child is reaped on every turn.
    const auto start = clock_type::now();
    // main.pid is looked at every 50 ms. That it names the backend being
    // stopped is the normal case; anything else found is logged, once.
    bool logged = false;
    for (;;) {
        backend_child::reap_if_exited();
        const pidfile_finding finding =
            inspect_pidfile(backend_pid_path(), base_name(backend_path()));
        if (!logged && !finding.names_process)
            for (const std::string &line : finding.log_lines)
                log_message(line);
        logged = true;
        if (!finding.names_process && !is_backend_process(backend))
            break;
        if (clock_type::now() - start >= limit) {
            // It has had its time, and must not outlive the front end hung.
            log_message(
                "main did not end within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                " s: killing it (pid " + std::to_string(backend) + ")");
            kill_backend(backend);
            break;
        }
        std::this_thread::sleep_for(probe_interval);
    }
    close_socket(s2);
    close_socket(s1);
}
