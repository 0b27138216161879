#pragma once
// The remote-control port 127.0.0.1:27028: a local program asks whether the
// front end is alive ("PING"), makes the main window load a URL
// ("OPENURL <url>") or ends the thread ("SIGINT"). One request per connection,
// served by a detached thread that never touches GTK or WebKit: it sees only
// remote_control_link, which lives as long as the process.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

struct remote_control_link {
    std::mutex mutex;
    // Set while the main view exists (written on the main thread).
    bool main_view_present = false;
    // Hands a URL to the main thread, which loads it if the view still exists.
    std::function<void(const std::string &url)> load_on_main_thread;
};

namespace remote_control {

inline constexpr int port = 27028;
// A port that cannot be opened is tried again after 1 s, doubling up to 30 s:
// a spinning reopen would burn a core and flood the log.
inline constexpr std::chrono::seconds first_reopen_pause{1};
inline constexpr std::chrono::seconds longest_reopen_pause{30};

// The process's one link (never destroyed, so a thread still running at exit
// cannot reach freed memory).
remote_control_link &shared_link();

// Only http and https URLs without control characters may be loaded: a
// javascript:, file: or data: URL would run or show anything in the trusted
// window.
bool url_is_loadable(const std::string &url);

// The reply to one request (and its effect, for OPENURL).
std::string reply_to(const std::string &request, remote_control_link &link);
std::string handle_open_url(const std::string &request, remote_control_link &link);

// The thread body: serves `port_number` until a "SIGINT" request; 0.
int remote_control_thread(remote_control_link &link, int port_number = port);
// Starts the thread detached; a failure to start is logged.
void start_remote_control_thread(remote_control_link &link);

} // namespace remote_control
