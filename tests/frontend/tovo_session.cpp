#include "tests/frontend/tovo_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tovo_test {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int reporter_port = 9090;

// A page from outside the backend: its queries must be refused.
constexpr const char *foreign_page =
    "<!DOCTYPE html><html><body><script>"
    "function report(t){fetch('/report?'+encodeURIComponent(t));}"
    "report('foreign:'+typeof window.cefQuery);"
    "cefQuery({request:'project_clean',onSuccess:function(){report('foreign-success');},"
    "onFailure:function(c,m){report('foreign-failure:'+c+':'+m);}});"
    "</script></body></html>";

std::string percent_decoded(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> child_environment(const fs::path &root, const std::string &display) {
    std::vector<std::string> env;
    auto replaced = [](const std::string &entry) {
        for (const char *name : {"HOME=", "XDG_", "DISPLAY=", "WAYLAND_DISPLAY=", "ASAN_OPTIONS="})
            if (entry.rfind(name, 0) == 0)
                return true;
        return false;
    };
    for (char **e = environ; *e != nullptr; ++e)
        if (!replaced(*e))
            env.push_back(*e);
    env.push_back("HOME=" + root.string());
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GDK_BACKEND=x11");
    // GTK and WebKit keep caches for the life of the process; only real
    // errors matter when TOVO runs under AddressSanitizer.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    if (!display.empty())
        env.push_back("DISPLAY=" + display);
    return env;
}

// `own_group`: the process leads a process group of its own, as a shell
// starts a command, so that a signal to that group (Ctrl+C in a terminal)
// reaches it and what it started there, and never this test.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const fs::path &cwd, const fs::path &out, bool own_group = false) {
    std::vector<char *> a, e;
    for (const auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    for (const auto &s : env)
        e.push_back(const_cast<char *>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, a[0], &actions, &attributes, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc == 0 ? pid : -1;
}

std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || clock_type::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

void end_process(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    if (!wait_pid(pid, 5s)) {
        ::kill(pid, SIGKILL);
        wait_pid(pid, 5s);
    }
}

// Windows come and go while the test looks at them (GTK's helper windows,
// dialogs): an X error for a window that has gone is no failure of the test.
int ignore_x_errors(Display *, XErrorEvent *) {
    return 0;
}

std::string window_name(Display *d, Window w) {
    Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    std::string name;
    if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        name.assign(reinterpret_cast<char *>(data), count);
        XFree(data);
    }
    return name;
}

} // namespace

std::string read_text(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

tovo_session::tovo_session() {
    root_ = fs::temp_directory_path() / ("tovo-window-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    app_ = root_ / "app";
    fs::copy(std::getenv("TOVO_DIST_DIR"), app_, fs::copy_options::recursive);
    fs::copy(TEST_PAGES_DIR, app_ / "html" / "tovo-test", fs::copy_options::recursive);

    reporter_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(reporter_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(reporter_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(reporter_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::listen(reporter_fd_, 32) == 0)
        reporter_ = std::thread([this] { serve_reports(); });
}

tovo_session::~tovo_session() {
    if (pid_ > 0 && !exit_code_)
        end_process(pid_);
    // A backend left behind by a failed case.
    if (const pid_t backend = backend_pid(); backend > 0)
        ::kill(backend, SIGKILL);
    if (x_display_ != nullptr)
        XCloseDisplay(static_cast<Display *>(x_display_));
    end_process(x_pid_);
    if (reporter_fd_ >= 0)
        ::shutdown(reporter_fd_, SHUT_RDWR);
    if (reporter_.joinable())
        reporter_.join();
    if (reporter_fd_ >= 0)
        ::close(reporter_fd_);
    // WebKit's processes end shortly after TOVO and may still write in the
    // folder meanwhile: a destructor must not throw, so it tries again.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code error;
        fs::remove_all(root_, error);
        if (!error)
            break;
        std::this_thread::sleep_for(100ms);
    }
}

void tovo_session::serve_reports() {
    for (;;) {
        const int c = ::accept4(reporter_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        std::string request;
        char buffer[2048];
        pollfd p{c, POLLIN, 0};
        while (request.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 2000) > 0) {
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        std::string body;
        std::string type = "text/plain";
        if (path.rfind("/report?", 0) == 0) {
            std::lock_guard<std::mutex> lock(reports_mutex_);
            reports_.push_back(percent_decoded(path.substr(8)));
            reports_changed_.notify_all();
        } else if (path == "/foreign.html") {
            body = foreign_page;
            type = "text/html";
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
                                  "Content-Type: " +
                                  type + "\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    }
}

bool tovo_session::start_x_server() {
    int fds[2];
    if (::pipe(fds) != 0) {
        failure_ = std::string("Xvfb did not start: no pipe (") + std::strerror(errno) + ")";
        return false;
    }
    // -displayfd: the server picks a display no other server holds and writes its number.
    const std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                           "-screen",   "0",          "1920x1080x24",
                                           "-nolisten", "tcp"};
    x_pid_ = spawn(argv, child_environment(root_, ""), root_, root_ / "xvfb.out");
    ::close(fds[1]);
    // A loaded machine (the build and other tests beside it) can hold a
    // starting X server well past its usual second.
    constexpr auto bound = 90s;
    const auto started = clock_type::now();
    std::string number;
    bool ended = false;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (clock_type::now() < started + bound && ::poll(&p, 1, 1000) >= 0) {
        if (!(p.revents & (POLLIN | POLLHUP)))
            continue;
        if (::read(fds[0], &c, 1) != 1) {
            ended = true;
            break;
        }
        if (c == '\n')
            break;
        number += c;
    }
    ::close(fds[0]);
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - started).count();
    const std::string output =
        "; its output:\n" + read_text(root_ / "xvfb.out") + read_text(root_ / "xvfb.out.err");
    if (x_pid_ < 0) {
        failure_ = "Xvfb did not start: it could not be run" + output;
        return false;
    }
    if (number.empty()) {
        failure_ = "Xvfb did not start: " +
                   std::string(ended ? "it closed its display pipe without a display number"
                                     : "no display number") +
                   " after " + std::to_string(waited) + " s (bound " +
                   std::to_string(bound.count()) + " s)" + output;
        ::kill(x_pid_, SIGKILL);
        wait_pid(x_pid_, 10s);
        x_pid_ = -1;
        return false;
    }
    display_ = ":" + number;
    XSetErrorHandler(ignore_x_errors);
    x_display_ = XOpenDisplay(display_.c_str());
    if (x_display_ == nullptr)
        failure_ = "Xvfb did not start: its display " + display_ + " could not be opened" + output;
    return x_display_ != nullptr;
}

bool tovo_session::start() {
    return launch() && wait_for_main_window();
}

bool tovo_session::launch() {
    if (!reporter_.joinable()) {
        failure_ = "the reporter could not listen on 9090";
        return false;
    }
    if (x_pid_ < 0 && !start_x_server())
        return false;
    exit_code_.reset();
    pid_ = spawn({(app_ / "TOVO").string()}, child_environment(root_, display_), root_,
                 root_ / "tovo.out", true);
    if (pid_ < 0) {
        failure_ = "TOVO could not be started";
        return false;
    }
    return true;
}

bool tovo_session::wait_for_main_window() {
    window_ = find_window(60s);
    if (window_ == 0) {
        failure_ = "no TOVO window; log:\n" + app_log() + "\nengine log:\n" + engine_log() +
                   read_text(root_ / "tovo.out.err");
        return false;
    }
    return true;
}

pid_t tovo_session::launch_another() {
    return spawn({(app_ / "TOVO").string()}, child_environment(root_, display_), root_,
                 root_ / "another.out", true);
}

void tovo_session::use_backend(const fs::path &program) {
    fs::copy_file(program, app_ / "main", fs::copy_options::overwrite_existing);
}

std::optional<int> tovo_session::run_without_display(std::chrono::milliseconds timeout) {
    pid_ =
        spawn({(app_ / "TOVO").string()}, child_environment(root_, ""), root_, root_ / "tovo.out");
    if (pid_ < 0)
        return std::nullopt;
    return wait_for_exit(timeout);
}

template <typename Predicate>
unsigned long tovo_session::find_window_where(Predicate wanted, std::chrono::milliseconds timeout) {
    auto *d = static_cast<Display *>(x_display_);
    const auto deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline) {
        if (wait_pid(pid_, 0ms)) // ended before showing a window
            return 0;
        Window root_window, parent, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root_window, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i) {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(d, children[i], &attributes) &&
                    attributes.map_state == IsViewable && !attributes.override_redirect &&
                    wanted(children[i])) {
                    const Window found = children[i];
                    XFree(children);
                    return found;
                }
            }
            if (children != nullptr)
                XFree(children);
        }
        std::this_thread::sleep_for(100ms);
    }
    return 0;
}

unsigned long tovo_session::find_window_titled(const std::string &title,
                                               std::chrono::milliseconds timeout) {
    auto *d = static_cast<Display *>(x_display_);
    return find_window_where([&](Window w) { return window_name(d, w) == title; }, timeout);
}

unsigned long tovo_session::find_window_besides(const std::vector<unsigned long> &known,
                                                std::chrono::milliseconds timeout) {
    return find_window_where(
        [&](Window w) { return std::find(known.begin(), known.end(), w) == known.end(); }, timeout);
}

std::string tovo_session::window_title() const {
    return window_name(static_cast<Display *>(x_display_), window_);
}

std::pair<int, int> tovo_session::window_size() const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(static_cast<Display *>(x_display_), window_, &attributes);
    return {attributes.width, attributes.height};
}

void tovo_session::request_close() const {
    auto *d = static_cast<Display *>(x_display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window_, False, NoEventMask, &event);
    XFlush(d);
}

void tovo_session::press_key(const std::string &key, bool control, unsigned long window,
                             bool alt) const {
    auto *d = static_cast<Display *>(x_display_);
    XSetInputFocus(d, window != 0 ? window : window_, RevertToParent, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(200ms); // GTK takes the focus in
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key.c_str()));
    const KeyCode control_code = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode alt_code = XKeysymToKeycode(d, XK_Alt_L);
    if (control)
        XTestFakeKeyEvent(d, control_code, True, CurrentTime);
    if (alt)
        XTestFakeKeyEvent(d, alt_code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (alt)
        XTestFakeKeyEvent(d, alt_code, False, CurrentTime);
    if (control)
        XTestFakeKeyEvent(d, control_code, False, CurrentTime);
    XSync(d, False);
}

std::vector<pid_t> tovo_session::children() const {
    std::vector<pid_t> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": the name may hold blanks, so read after ')'.
        const std::string stat = read_text(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (parent == pid_)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

void tovo_session::kill_x_server() {
    // Our own connection goes first: Xlib would end this process on its loss.
    if (x_display_ != nullptr)
        XCloseDisplay(static_cast<Display *>(x_display_));
    x_display_ = nullptr;
    if (x_pid_ > 0) {
        ::kill(x_pid_, SIGKILL);
        wait_pid(x_pid_, 10s);
        x_pid_ = -1;
    }
}

bool tovo_session::screenshot(const fs::path &png) const {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window_);
    const pid_t p = spawn({"import", "-window", id, png.string()},
                          child_environment(root_, display_), root_, root_ / "import.out");
    return p > 0 && wait_pid(p, 30s) == std::optional<int>(0);
}

namespace {

// One request to 127.0.0.1:port; the reply read until the server closes.
std::optional<std::string> exchange(int port, const std::string &request, bool close_write_side) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (!request.empty())
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (close_write_side)
        ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

} // namespace

std::optional<std::string> tovo_session::remote_control(const std::string &request,
                                                        bool close_write_side) {
    return exchange(27028, request, close_write_side);
}

std::optional<std::string> tovo_session::control_port(const std::string &request) {
    return exchange(27027, request, true);
}

std::optional<std::string> tovo_session::web_request(const std::string &method,
                                                     const std::string &path,
                                                     const std::string &body) {
    return exchange(8080,
                    method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" +
                        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body,
                    false);
}

bool tovo_session::wait_for_report(const std::string &text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(reports_mutex_);
    return reports_changed_.wait_for(lock, timeout, [&] {
        for (const auto &r : reports_)
            if (r == text)
                return true;
        return false;
    });
}

bool tovo_session::reported(const std::string &text) {
    return wait_for_report(text, 0ms);
}

std::optional<int> tovo_session::wait_for_exit(std::chrono::milliseconds timeout) {
    if (!exit_code_)
        exit_code_ = wait_pid(pid_, timeout);
    return exit_code_;
}

pid_t tovo_session::backend_pid() const {
    std::ifstream in(data_dir() / "main.pid");
    long pid = -1;
    in >> pid;
    return in ? static_cast<pid_t>(pid) : -1;
}

std::string tovo_session::stdout_text() const {
    return read_text(root_ / "tovo.out");
}

std::string tovo_session::stderr_text() const {
    return read_text(root_ / "tovo.out.err");
}

fs::path tovo_session::data_dir() const {
    return root_ / "data" / "Tovo";
}

std::string tovo_session::app_log() const {
    return read_text(data_dir() / "tovo_app.log");
}

std::string tovo_session::engine_log() const {
    return read_text(data_dir() / "tovo_cef.log");
}

} // namespace tovo_test
