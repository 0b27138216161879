#pragma once
// TOVO under test: a private X server (Xvfb, which picks a free display), a
// copy of the runnable folder (TOVO, its render library, the real backend
// `main`, the web folder plus the test pages under html/tovo-test/), private
// user folders, and a small HTTP server on 127.0.0.1:9090 to which the test
// pages report what they saw. The test process is already inside its own
// network namespace, which every program started here inherits.
//
// Every wait is bounded; the destructor ends whatever still runs.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tovo_test {

using namespace std::chrono_literals;

class tovo_session {
public:
    tovo_session();
    ~tovo_session();
    tovo_session(const tovo_session &) = delete;
    tovo_session &operator=(const tovo_session &) = delete;

    // Starts TOVO and waits for its window; false (with a reason in
    // failure()) when the window does not appear in time. Once TOVO has
    // ended, starts it again on the same display, folders and files, as a
    // user's next start would.
    bool start();
    // Starts TOVO without waiting for its window (an alert may come first).
    bool launch();
    // Starts one more TOVO on the same display, folders and files, as a
    // user's second start would; its pid (the caller waits for it).
    pid_t launch_another();
    // The backend TOVO starts from now on is `program` (copied in as `main`).
    void use_backend(const std::filesystem::path &program);
    // Waits for TOVO's main window; false (with a reason in failure()) when
    // it does not appear in time.
    bool wait_for_main_window();
    // Runs TOVO with no display at all (no X server, no DISPLAY) and waits
    // for its end; its exit code, or nullopt when it still runs after `timeout`.
    std::optional<int> run_without_display(std::chrono::milliseconds timeout);
    const std::string &failure() const { return failure_; }

    unsigned long window() const { return window_; }
    std::string window_title() const;
    std::pair<int, int> window_size() const;
    // Sends WM_DELETE_WINDOW, as a window manager's close button does.
    void request_close() const;
    // Gives the window the keyboard focus and presses `key` (an X keysym
    // name such as "q", "Return", "Tab", "Escape"), with Control held when
    // asked: real key events through XTest, which GTK does not ignore.
    // `window` 0 is TOVO's main window.
    void press_key(const std::string &key, bool control = false, unsigned long window = 0,
                   bool alt = false) const;
    // A viewable top-level window with this title, or 0 after `timeout`.
    unsigned long find_window_titled(const std::string &title, std::chrono::milliseconds timeout);
    // A viewable top-level window other than `known` (a dialog's own
    // confirmation, say), or 0 after `timeout`. Pop-ups such as menus and
    // tooltips do not count.
    unsigned long find_window_besides(const std::vector<unsigned long> &known,
                                      std::chrono::milliseconds timeout);
    // Ends the X server at once (SIGKILL), as a lost session would: TOVO's
    // connection to the display goes.
    void kill_x_server();
    // Writes a PNG of the window; false when the capture failed.
    bool screenshot(const std::filesystem::path &png) const;

    // One request to the remote-control port 27028 (nothing sent for "");
    // nullopt when the connection was refused.
    static std::optional<std::string> remote_control(const std::string &request,
                                                     bool close_write_side = true);
    // One request to the backend's control port 27027, as another program
    // on this machine would send it; nullopt when refused.
    static std::optional<std::string> control_port(const std::string &request);
    // One HTTP request to the backend's web server, as another program on
    // this machine would send it; the whole reply, or nullopt when refused.
    static std::optional<std::string>
    web_request(const std::string &method, const std::string &path, const std::string &body = "");

    // Waits until a page has reported `text`.
    bool wait_for_report(const std::string &text, std::chrono::milliseconds timeout = 20s);
    bool reported(const std::string &text);

    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    // TOVO's pid, which is also its process group's id (it is started as a
    // shell starts a command).
    pid_t pid() const { return pid_; }
    pid_t backend_pid() const; // from main.pid, or -1
    std::string stdout_text() const;
    std::string stderr_text() const;

    std::filesystem::path data_dir() const;              // $XDG_DATA_HOME/Tovo
    std::filesystem::path home() const { return root_; } // also TOVO's current folder
    // The runnable folder TOVO and the backend run from (the working copy of
    // the project, configuration_tovo.xml, is kept there).
    std::filesystem::path program_dir() const { return app_; }
    // The processes TOVO started (the backend and WebKit's), now.
    std::vector<pid_t> children() const;
    std::string app_log() const;
    std::string engine_log() const;

private:
    void serve_reports();
    bool start_x_server();
    template <typename Predicate>
    unsigned long find_window_where(Predicate wanted, std::chrono::milliseconds timeout);
    unsigned long find_window(std::chrono::milliseconds timeout) {
        return find_window_titled("TOVO (1.3.3.3)", timeout);
    }

    std::filesystem::path root_;
    std::filesystem::path app_;
    std::string display_;
    pid_t x_pid_ = -1;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    unsigned long window_ = 0;
    void *x_display_ = nullptr;
    std::string failure_;

    int reporter_fd_ = -1;
    std::thread reporter_;
    std::mutex reports_mutex_;
    std::condition_variable reports_changed_;
    std::vector<std::string> reports_;
};

std::string read_text(const std::filesystem::path &path);

} // namespace tovo_test
