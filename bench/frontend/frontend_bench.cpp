// frontend_bench DIST_FOLDER: the front end against the bare engine, side by
// side in one run.
//
//   build/tests/isolated_run build/bench/frontend/frontend_bench build/dist
//
// 1. Start to paint: TOVO started until the backend's page has painted in its
//    window, against the backend's own start to its first answered GET plus
//    the bare engine's (webkit_probe) start to the first paint of that page.
// 2. A page query's round trip (window.cefQuery through our render library
//    and back) against a bare WebKit script message with reply.
// The page reports paints and figures to a small HTTP listener on
// 127.0.0.1:9090. Everything runs on a private Xvfb inside the namespace
// isolated_run makes; it refuses to run anywhere else.
#include "tests/support/network_namespace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int rounds = 5;

// What the pages reported, by path, with the time of arrival.
struct reporter {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::pair<clock_type::time_point, std::string>> seen;
    int fd = -1;

    void serve() {
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0)
                return;
            const auto now = clock_type::now();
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
            const std::string target = request.substr(start, request.find(' ', start) - start);
            const std::size_t q = target.find('?');
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen[target.substr(0, q)] = {now,
                                             q == std::string::npos ? "" : target.substr(q + 1)};
            }
            changed.notify_all();
            const std::string reply = "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
                                      "Content-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        seen.clear();
    }

    bool wait(const std::string &path, std::chrono::seconds timeout,
              std::pair<clock_type::time_point, std::string> &out) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, timeout, [&] { return seen.count(path) != 0; }))
            return false;
        out = seen[path];
        return true;
    }
};

std::string display;
fs::path work;

pid_t spawn(const std::vector<std::string> &argv, const fs::path &home, int stdout_fd = -1) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0 &&
            entry.rfind("DISPLAY=", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    // One cache for every run: font and shader caches are warm on a user's machine.
    env.push_back("XDG_CACHE_HOME=" + (work / "cache").string());
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GDK_BACKEND=x11");
    if (!display.empty())
        env.push_back("DISPLAY=" + display);
    std::vector<char *> a, e;
    for (auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    for (auto &s : env)
        e.push_back(const_cast<char *>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string exchange(int port, const std::string &text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        char buffer[512];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 2000) > 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0 || reply.size() > 64)
                break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

// Starts the backend alone and answers the time to its first answered GET.
double start_backend(const fs::path &app, const fs::path &home, pid_t &pid) {
    const auto t0 = clock_type::now();
    pid = spawn({(app / "main").string()}, home);
    while (exchange(8080, "GET / HTTP/1.1\r\n\r\n").find("HTTP/1.1 200 OK") == std::string::npos) {
        if (clock_type::now() - t0 > 60s)
            return -1;
        std::this_thread::sleep_for(2ms);
    }
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

void stop_backend(pid_t pid) {
    exchange(27027, "SIGINT");
    const auto deadline = clock_type::now() + 60s;
    while (::waitpid(pid, nullptr, WNOHANG) == 0 && clock_type::now() < deadline)
        std::this_thread::sleep_for(10ms);
    end(pid);
}

bool port_answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answers = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return answers;
}

// Stops a backend that is not our child (TOVO's), by its control port, and
// waits until its ports are free for the next start; one that does not go
// in time is killed by the pid its pid file names.
void stop_foreign_backend(const fs::path &home) {
    const fs::path pid_file = home / "data" / "Tovo" / "main.pid";
    exchange(27027, "SIGINT");
    const auto deadline = clock_type::now() + 60s;
    while ((fs::exists(pid_file) || port_answers(8080) || port_answers(27027)) &&
           clock_type::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (fs::exists(pid_file)) {
        pid_t pid = 0;
        std::ifstream(pid_file) >> pid;
        if (pid > 0)
            ::kill(pid, SIGKILL);
        while ((port_answers(8080) || port_answers(27027)) && clock_type::now() < deadline + 10s)
            std::this_thread::sleep_for(10ms);
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool start_x_server(pid_t &pid) {
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24",
                 "-nolisten", "tcp"},
                work);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    display = ":" + number;
    return !number.empty();
}

// What one round measured; -1 where its event never came.
struct round_figures {
    double backend_ms = -1, engine_ms = -1, tovo_ms = -1;
    double message_us = -1, query_us = -1; // measured in the first round only
};

// The paint and result bounds: a start on a machine that is busy elsewhere
// can take tens of seconds; none of these is near a normal start's time.
constexpr auto paint_bound = 120s;
constexpr auto result_bound = 180s;

// One round: the backend alone, then the bare engine on its page, then TOVO,
// which starts the backend itself. False when an event did not come.
bool run_round(const fs::path &app, const std::string &name, bool first, reporter &r,
               round_figures &figures) {
    std::pair<clock_type::time_point, std::string> seen;
    const fs::path home = work / ("home-" + name);
    pid_t backend = -1;
    figures.backend_ms = start_backend(app, home, backend);
    r.clear();
    auto t0 = clock_type::now();
    pid_t probe = spawn({(work / "webkit_probe").string(), "http://127.0.0.1:8080/"}, home);
    figures.engine_ms = figures.backend_ms >= 0 && r.wait("/painted", paint_bound, seen)
                            ? std::chrono::duration<double, std::milli>(seen.first - t0).count()
                            : -1;
    end(probe);
    if (first && figures.engine_ms >= 0) {
        r.clear();
        probe = spawn(
            {(work / "webkit_probe").string(), "http://127.0.0.1:8080/bench/message_rtt.html"},
            home);
        figures.message_us =
            r.wait("/result", result_bound, seen) ? std::atof(seen.second.c_str()) : -1;
        end(probe);
    }
    stop_backend(backend);
    if (figures.backend_ms < 0 || figures.engine_ms < 0 || (first && figures.message_us < 0))
        return false;

    const fs::path tovo_home = work / ("tovo-home-" + name);
    r.clear();
    t0 = clock_type::now();
    const pid_t tovo = spawn({(app / "TOVO").string()}, tovo_home);
    figures.tovo_ms = r.wait("/painted", paint_bound, seen)
                          ? std::chrono::duration<double, std::milli>(seen.first - t0).count()
                          : -1;
    if (first && figures.tovo_ms >= 0) {
        r.clear();
        exchange(27028, "OPENURL http://127.0.0.1:8080/bench/query_rtt.html");
        figures.query_us =
            r.wait("/result", result_bound, seen) ? std::atof(seen.second.c_str()) : -1;
    }
    end(tovo);
    stop_foreign_backend(tovo_home);
    return figures.tovo_ms >= 0 && (!first || figures.query_us >= 0);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: frontend_bench DIST_FOLDER (inside isolated_run)\n");
        return 2;
    }
    if (const std::string problem = tovo_test::isolation_problem(); !problem.empty()) {
        std::fprintf(stderr, "refusing to run outside an isolated namespace: %s\n",
                     problem.c_str());
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    work = fs::temp_directory_path() / ("tovo-frontend-bench-" + std::to_string(::getpid()));
    const fs::path app = work / "app";
    fs::create_directories(work);
    fs::copy(argv[1], app, fs::copy_options::recursive);
    fs::copy(fs::path(BENCH_PAGES_DIR), app / "html" / "bench", fs::copy_options::recursive);
    fs::copy_file(fs::path(argv[0]).parent_path() / "webkit_probe", work / "webkit_probe");
    // The start page tells when it has been painted: two animation frames
    // after its script ran, the first frame is on the screen.
    std::ofstream(app / "html" / "index.html", std::ios::app)
        << "<script>requestAnimationFrame(function(){requestAnimationFrame(function(){"
           "fetch('http://127.0.0.1:9090/painted',{mode:'no-cors'});});});</script>\n";

    reporter r;
    r.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(r.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9090);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(r.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(r.fd, 64) != 0)
        return 1;
    std::thread(&reporter::serve, &r).detach();

    pid_t x = -1;
    if (!start_x_server(x)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }

    // A first engine start fills the shared caches; it is not measured.
    {
        const fs::path home = work / "home-warm-up";
        pid_t backend = -1;
        start_backend(app, home, backend);
        std::pair<clock_type::time_point, std::string> warm;
        const pid_t probe =
            spawn({(work / "webkit_probe").string(), "http://127.0.0.1:8080/"}, home);
        r.wait("/painted", 120s, warm);
        end(probe);
        stop_backend(backend);
        r.clear();
    }

    // A round that misses one of its events (a machine busy elsewhere can
    // hold a start past its bound) is run once more before giving up.
    std::vector<double> backend_ms, engine_ms, tovo_ms;
    double query_us = -1, message_us = -1;
    int retried = 0;
    for (int round = 0; round < rounds; ++round) {
        round_figures figures;
        bool complete = false;
        for (int attempt = 0; attempt < 2 && !complete; ++attempt) {
            retried += attempt;
            const std::string name = std::to_string(round) + "-" + std::to_string(attempt);
            complete = run_round(app, name, round == 0, r, figures);
        }
        if (!complete)
            break;
        backend_ms.push_back(figures.backend_ms);
        engine_ms.push_back(figures.engine_ms);
        tovo_ms.push_back(figures.tovo_ms);
        if (round == 0) {
            message_us = figures.message_us;
            query_us = figures.query_us;
        }
    }
    end(x);
    fs::remove_all(work);

    if (backend_ms.size() != rounds || engine_ms.size() != rounds || tovo_ms.size() != rounds ||
        query_us < 0 || message_us < 0) {
        std::fprintf(stderr, "a measurement did not complete (%zu %zu %zu runs, %.1f %.1f us)\n",
                     backend_ms.size(), engine_ms.size(), tovo_ms.size(), query_us, message_us);
        return 1;
    }
    const double alone = median(backend_ms) + median(engine_ms);
    std::printf("start to paint (median of %d; rounds run again after a missed event: %d)\n",
                rounds, retried);
    std::printf("  backend start to first answered GET   %8.1f ms\n", median(backend_ms));
    std::printf("  bare WebKit start to first paint      %8.1f ms\n", median(engine_ms));
    std::printf("  sum                                    %8.1f ms\n", alone);
    std::printf("  TOVO start to the page painted         %8.1f ms\n", median(tovo_ms));
    std::printf("  ratio TOVO / sum                       %8.2f  (target <= 1.5)\n",
                median(tovo_ms) / alone);
    std::printf("page query round trip (mean of 2000 sequential)\n");
    std::printf("  bare WebKit script message with reply  %8.1f us\n", message_us);
    std::printf("  window.cefQuery through TOVO           %8.1f us\n", query_us);
    std::printf("  ratio                                  %8.2f  (target <= 2)\n",
                query_us / message_us);
    return 0;
}
