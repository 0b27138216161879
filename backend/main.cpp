// The backend program: finds its installation next to its executable, makes
// sure it runs only once, starts the service object and then serves the
// control port on the main thread until it is told to stop.
#include "backend/descriptor_limits.h"
#include "backend/request_handlers.h"
#include "backend/service/api.h"
#include "backend/service_wiring.h"
#include "common/atomic_file.h"
#include "common/control_server.h"
#include "common/file_check.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/pid_file.h"
#include "common/stop_signals.h"
#include "common/user_folders.h"
#include "common/version.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <string_view>
#include <unistd.h>

namespace {

constexpr int control_port = 27027;

// Blocks from this size on are mapped apart and go back to the system when
// freed. glibc raises this bound by itself, up to 32 MiB, each time such a
// block is freed; blocks below the raised bound then come from the arena of
// the thread that asks, and with 128 web workers reading bodies of megabytes
// side by side the freed ones stayed in those arenas: 40 parallel 4 MiB
// bodies left hundreds of MiB held after every one was answered. A fixed
// bound (glibc's own starting value) keeps it from rising.
constexpr int large_block_size = 128 * 1024;

// The twenty tables of a project, in the order they are made.
constexpr std::array<std::string_view, 20> table_names = {
    "settings",           "impedance_sweeps",  "requests",         "frames",
    "channels",           "project_dirty",     "ui_states",        "versions",
    "preferred_speakers", "preferred_cables",  "preferences",      "amp_locations",
    "assigned_frames",    "assigned_circuits", "zone_lstemplates", "zones",
    "lstemplate_bands",   "lstemplates",       "cables",           "speakers"};

// How often the loop looks at the service's quit_flag while no request comes
// (a worker that gives up does not wake the loop); signals wake it at once.
constexpr std::chrono::milliseconds quit_flag_poll_interval{250};
// Pause before opening the control port again after a failed accept.
constexpr std::chrono::milliseconds reopen_pause{1000};

struct installation {
    std::string folder;
    std::string configuration_path;
    std::string web_folder;
    std::string template_path;
    std::string examples_path;
    std::string pid_file;
};

// Sleeps up to `duration`, returning early when a stop signal arrives.
void pause_unless_signalled(std::chrono::milliseconds duration) {
    pollfd wake{stop_signal_wake_fd(), POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(duration.count()));
}

// Serves one request per connection until "SIGINT" arrives on the port, a
// stop signal is caught, or the service gives up. Every turn (at least every
// 250 ms) also starts the service threads that could not be started yet.
void run_control_loop(orv::api &service, control_server &server) {
    for (;;) {
        if (const int signal_number = take_stop_signal()) {
            log_message("Received signal: " + std::to_string(signal_number) +
                        " stopping all threads and exiting");
            return;
        }
        if (service.quit_flag)
            return;
        // A service thread that a task limit kept from starting (it logs
        // that once) is tried again here: its work waits in its queue.
        service.start_missing_threads();
        if (server.wait(stop_signal_wake_fd(), quit_flag_poll_interval) !=
            control_server::wait_result::connection)
            continue;

        std::optional<std::string> request;
        try {
            request = server.receive();
        } catch (const control_server::accept_error &) {
            pause_unless_signalled(reopen_pause);
            server.reopen();
            continue;
        }
        if (!request)
            continue;

        log_message(log_excerpt(*request));
        const bool stop_requested = *request == "SIGINT";
        if (stop_requested)
            log_message("Received SIGINT signal from port " + std::to_string(control_port) +
                        ", stopping all threads and exiting");
        server.reply(stop_requested || *request == "PING" ? "+OK" : "-ERR");
        if (stop_requested)
            return;
    }
}

// The name of the user this process runs as, for the advice to give.
std::string user_name() {
    if (const passwd *entry = ::getpwuid(::geteuid()))
        return entry->pw_name;
    return std::to_string(::geteuid());
}

// A problem the user must know of: said on standard error (the log may be
// what cannot be written) and logged when the log can take it.
void tell_user(const std::string &text) {
    std::fprintf(stderr, "main: %s\n", text.c_str());
    std::fflush(stderr);
    log_message(text);
}

// A file of the backend's own that it opens at start, and what it does with it.
struct own_file {
    const char *role;
    std::string path;
    file_use use;
    file_links links;
};

// Each file the backend keeps for itself is either absent or a regular file
// it can use. One that is there but cannot be read, or is a FIFO, a folder
// or a link, is never taken for a missing one (the template would replace
// the project) nor followed elsewhere (the log's truncation would empty the
// file a link names), and is never waited on: the start is refused with the
// file and the cause on standard error, before anything is changed.
bool own_files_are_usable(const installation &paths) {
    const std::string log = process_logger().path();
    const own_file files[] = {
        // Removed at the stop, and at a start after a crash.
        {"the pid file", paths.pid_file, file_use::replace, file_links::refused},
        // Whether it can be written is for its truncation to say, with
        // advice on the folder.
        {"the log", log, file_use::look, file_links::refused},
        // Where the log of a run that did not end cleanly is kept.
        {"the previous log", previous_log_path(log), file_use::look, file_links::refused},
        // Every save renames a new copy over it.
        {"the project's working copy", paths.configuration_path, file_use::replace,
         file_links::refused},
        // Installed files: a package may link them.
        {"the template configuration", paths.template_path, file_use::read, file_links::followed},
        {"the page", paths.web_folder + "index.html", file_use::read, file_links::followed},
    };
    std::string first_refused;
    for (const own_file &file : files) {
        const file_check found = check_file(file.path, file.use, file.links);
        if (found.usable() || found.absent())
            continue;
        tell_user("Cannot use " + std::string(file.role) + " " + file.path + ": " + found.cause);
        if (first_refused.empty())
            first_refused = file.path;
    }
    const std::string temporaries = temp_file_folder();
    if (const file_check found = check_own_folder(temporaries);
        !found.usable() && !found.absent()) {
        tell_user("Cannot use the folder of temporary files " + temporaries + ": " + found.cause);
        if (first_refused.empty())
            first_refused = temporaries;
    }
    if (first_refused.empty())
        return true;
    const std::string user = user_name();
    tell_user("The backend leaves these as they are and does not start, so that nothing in them "
              "is lost. Make each a regular file (a folder for the temporary files) that the "
              "user it runs as (" +
              user + ") can read and write (for example: sudo chown " + user + " '" +
              first_refused + "'), or move it out of the way, and start it again.");
    return false;
}

// The log (truncated here) and the working copy live beside the program.
// A backend that could write neither would serve changes it can never keep,
// so it says so and does not start.
bool folder_is_writable(const installation &paths) {
    bool writable = true;
    if (!truncate_log()) {
        tell_user("Cannot write the log " + path_join(paths.folder, "tovo.log") + ": " +
                  std::strerror(errno));
        writable = false;
    }
    if (!can_replace_file(paths.configuration_path)) {
        tell_user("Cannot save the project's working copy " + paths.configuration_path + ": " +
                  std::strerror(errno));
        writable = false;
    }
    if (!writable) {
        const std::string user = user_name();
        tell_user("The backend keeps its log and the working copy of the project in its own "
                  "folder, " +
                  paths.folder + ", and the user it runs as (" + user +
                  ") must be able to write there. Make that folder writable for this user (for "
                  "example: sudo chown -R " +
                  user + " '" + paths.folder +
                  "'), or unpack the program into a folder of your own, and start it again.");
    }
    return writable;
}

enum class pid_file_step { write, remove_stale };

// The pid file could not be written, or the one a run that did not end
// cleanly left could not go, for `error`: one line with the cause and what
// to do.
void tell_pid_file_refusal(const std::string &pid_file, pid_file_step step, int error) {
    const std::string cause = pid_file_failure_cause(pid_file, error);
    const std::string what = step == pid_file_step::remove_stale
                                 ? "Cannot remove the pid file " + pid_file +
                                       " that a run which did not end cleanly left: "
                                 : "Cannot write the pid file " + pid_file + ": ";
    const std::string user = user_name();
    tell_user(what + cause + ". The backend keeps its pid file and temporary files in " +
              dir_name(pid_file) + ", and the user it runs as (" + user +
              ") must be able to write there. Make that folder writable for this user, or set "
              "XDG_DATA_HOME to a folder of this user's own, and start it again.");
}

// Everything between the single-instance check and the stop; the pid file
// is ours while this runs.
int serve(orv::api &service, orv::web_api &web, const installation &paths) {
    if (!file_exists(paths.template_path)) {
        log_message("Could not find template configuration at " + paths.template_path +
                    " -- installation corrupt?\n");
        return 1;
    }
    if (!file_exists(paths.web_folder + "index.html")) {
        log_message("Could not find configuration files -- installation corrupt?\n");
        return 1;
    }

    // Before anything talks to an amplifier or serves a page.
    orv::bound_open_descriptors();

    for (const std::string_view name : table_names)
        service.add_generic_model(std::string(name));
    orv::start_request_numbering(service);
    service.set_version_text(version_with_revision());
    service.set_configuration_path(paths.configuration_path);
    service.set_template_path(paths.template_path);
    service.set_examples_path(paths.examples_path);
    service.set_request_handlers(orv::backend_request_handler_table());
    service.set_hooks(orv::backend_service_hooks(web));
    const orv::followed_interface_setting follower(service);

    if (!service.start(paths.web_folder)) {
        log_message("Could not start the web server, exiting!");
        service.stop();
        return 1;
    }

    // Once the service runs, it is stopped and saved whatever happens here.
    try {
        control_server server(control_port);
        server.open(control_port);
        run_control_loop(service, server);
    } catch (const std::exception &e) {
        log_message(std::string("Unhandled exception in the control loop: ") +
                    log_excerpt(e.what()) + " Exiting!");
    }
    const bool saved = service.stop();
    orv::log_descriptor_use();
    if (!saved) {
        const int error = service.last_save_error();
        const std::string reason =
            error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string();
        tell_user("The project could not be saved to " + paths.configuration_path + " at the stop" +
                  reason + "; the changes since its last save are lost.");
    }
    log_message("KTHXBAI!");
    return saved ? 0 : 1;
}

int run_backend(const char *argv0) {
    installation paths;
    paths.folder = program_folder(argv0);
    set_log_directory(paths.folder);
    // First, so that not even the first output can end the process when the
    // front end that reads it has already gone (SIGPIPE).
    install_stop_signal_handlers();
    std::printf("Writing configuration and logs to: %s\n", paths.folder.c_str());
    std::fflush(stdout);

    // The web layer's state is made first so that it outlives the service on
    // every path out, also when the service is torn down without its stop.
    orv::web_api web;
    orv::api service;

    paths.configuration_path = path_join(paths.folder, "configuration_tovo.xml");
    paths.web_folder = path_join3(paths.folder, "html", "");
    paths.template_path = path_join(paths.folder, "template_configuration_tovo.xml");
    paths.examples_path = path_join(paths.folder, "examples");
    paths.pid_file = path_join(app_support_dir(), "main.pid");

    if (!own_files_are_usable(paths))
        return 1;

    // Before the log is truncated: a second start must not wipe the log of
    // the backend that is running. What the look found is logged after the
    // truncation, so that the log of a start after a crash still names the
    // pid it found.
    const pidfile_finding running = inspect_pidfile_of_this_program(paths.pid_file);
    if (running.names_process) {
        for (const std::string &line : running.log_lines)
            log_message(line);
        log_message("pidfile exists and seems we are already running! exiting!");
        return 1;
    }

    // A pid file left behind: the last run did not end cleanly, and its log
    // is what support needs, so it is kept before a new one starts.
    const bool previous_run_unclean = file_exists(paths.pid_file);
    const bool log_kept = previous_run_unclean && keep_previous_log(process_logger().path());
    if (!folder_is_writable(paths))
        return 1;
    log_message("starting main version:" + version_string());
    log_message("version with revision:" + version_with_revision());
    for (const std::string &line : running.log_lines)
        log_message(line);

    if (previous_run_unclean) {
        log_message("pidfile existed, but not running backend? did we crash or were we forcefully "
                    "quitted?");
        if (log_kept)
            log_message("The log of that run is kept as " +
                        previous_log_path(process_logger().path()));
        // Still there, it would stop the new one being made: "File exists"
        // is not why.
        if (remove_pidfile(paths.pid_file) != 0) {
            tell_pid_file_refusal(paths.pid_file, pid_file_step::remove_stale, errno);
            return 1;
        }
    }
    if (write_pidfile(paths.pid_file) != 0) {
        tell_pid_file_refusal(paths.pid_file, pid_file_step::write, errno);
        return 1;
    }
    log_message("Wrote pidfile: " + paths.pid_file);
    // Only this backend saves here now: what a killed one left half-written
    // can go.
    remove_stale_temporaries(paths.configuration_path);

    int exit_code = 1;
    try {
        exit_code = serve(service, web, paths);
    } catch (const std::exception &e) {
        log_message(std::string("Unhandled exception: ") + log_excerpt(e.what()) + " Exiting!");
    } catch (...) {
        log_message("Unhandled exception of unknown type. Exiting!");
    }
    if (remove_pidfile(paths.pid_file) != 0)
        exit_code = 1;
    return exit_code;
}

} // namespace

int main(int argc, char **argv) {
    ::mallopt(M_MMAP_THRESHOLD, large_block_size);
    try {
        return run_backend(argc > 0 ? argv[0] : nullptr);
    } catch (const std::exception &e) {
        log_message(std::string("Unhandled exception: ") + log_excerpt(e.what()) + " Exiting!");
    } catch (...) {
        log_message("Unhandled exception of unknown type. Exiting!");
    }
    return 1;
}
