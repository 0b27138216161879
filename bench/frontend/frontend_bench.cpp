// frontend_bench DIST_FOLDER: the front end against the bare engine, side by
// side in one run.
//
//   build/tests/isolated_run build/bench/frontend/frontend_bench build/dist
//
// 1. Start to paint: TOVO started until the backend's page has painted in its
//    window, against the backend's own start to its first answered GET plus
//    the bare engine's (webkit_probe) start to the first paint of that page.
// 2. A page query's round trip (window.cefQuery through our render library
//    and back) against a bare WebKit script message with reply, measured in
//    every round (each page reports the median of 20 batches of 100), so
//    that both have a median of the rounds; a query or message that failed
//    fails the run.
// The page reports paints and figures to a small HTTP listener on
// 127.0.0.1:9090. Everything runs on a private Xvfb inside the namespace
// isolated_run makes; it refuses to run anywhere else.
//
// Every child's messages (standard output and error of Xvfb, the backend,
// the bare engine and TOVO) go to a file of its own in a folder the run
// names and keeps. A round that misses an event, or whose child ended before
// its event came, is run again (at most twice); the rounds run again are
// counted and printed. A round still incomplete after that fails the run.
#include "bench/support/isolation.h"
#include "bench/support/target.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr int attempts_per_round = 3;
// Lines of a child's messages shown when it ended before its event.
constexpr std::size_t shown_log_lines = 12;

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

    // Waits until `path` was reported, the timeout passed, or `alive` says
    // the child that was to report it has ended.
    template <typename Alive>
    bool wait(const std::string &path, std::chrono::seconds timeout,
              std::pair<clock_type::time_point, std::string> &out, Alive alive) {
        const auto deadline = clock_type::now() + timeout;
        std::unique_lock<std::mutex> lock(mutex);
        while (seen.count(path) == 0) {
            if (clock_type::now() >= deadline || !alive())
                return false;
            changed.wait_for(lock, 100ms);
        }
        out = seen[path];
        return true;
    }
};

// A child process and the file that holds its messages.
struct child {
    std::string name;
    fs::path log;
    pid_t pid = -1;
    bool ended = false;
    int status = 0; // its wait status, once it ended

    // True once the child has ended on its own; it is reaped then.
    bool has_ended() {
        if (!ended && pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid)
            ended = true;
        return ended || pid <= 0;
    }
    bool alive() { return !has_ended(); }
    void end() {
        if (pid > 0 && !has_ended()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ended = true;
    }
    std::string how_it_ended() const {
        if (pid <= 0)
            return "could not be started";
        if (WIFEXITED(status))
            return "exited with status " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status))
            return std::string("was killed by ") + ::strsignal(WTERMSIG(status));
        return "ended";
    }
};

std::string display;
fs::path work;

// Where every child's messages go; kept after the run.
fs::path logs;

// Starts argv[0] with HOME and the XDG folders under `home`; its standard
// error, and its standard output unless `stdout_fd` takes it, are appended
// to logs/<name>.log.
child spawn(const std::string &name, const std::vector<std::string> &argv, const fs::path &home,
            int stdout_fd = -1) {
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
    child c{name, logs / (name + ".log")};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, c.log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    if (posix_spawnp(&c.pid, a[0], &actions, nullptr, a.data(), e.data()) != 0)
        c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return c;
}

// The last lines of a child's messages, indented, for the run's output.
std::string log_tail(const child &c) {
    std::ifstream in(c.log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (lines.size() > shown_log_lines)
            lines.erase(lines.begin());
    }
    std::string out;
    for (const auto &line : lines)
        out += "      " + line + "\n";
    return out.empty() ? "      (no messages)\n" : out;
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

// Starts the backend alone and answers the time to its first answered GET;
// -1 when it never answered or ended first.
double start_backend(const fs::path &app, const fs::path &home, const std::string &name,
                     child &backend) {
    const auto t0 = clock_type::now();
    backend = spawn(name, {(app / "main").string()}, home);
    while (exchange(8080, "GET / HTTP/1.1\r\n\r\n").find("HTTP/1.1 200 OK") == std::string::npos) {
        if (clock_type::now() - t0 > 60s || backend.has_ended())
            return -1;
        std::this_thread::sleep_for(2ms);
    }
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

void stop_backend(child &backend) {
    if (backend.alive())
        exchange(27027, "SIGINT");
    const auto deadline = clock_type::now() + 60s;
    while (backend.alive() && clock_type::now() < deadline)
        std::this_thread::sleep_for(10ms);
    backend.end();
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

// "171 394 202": the figure of each round, in order.
std::string round_list(const std::vector<double> &figures) {
    std::string out;
    for (const double figure : figures)
        out += (out.empty() ? "" : " ") + tovo_bench::figure_text(figure, 0);
    return out;
}

bool start_x_server(child &x) {
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    x = spawn("xvfb",
              {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24",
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
    double message_us = -1, query_us = -1;
    int failed_messages = 0, failed_queries = 0; // as the pages counted them
};

// A page's result, "<us>&failed=<n>": the figure, and the count of failures.
double result_us(const std::string &result, int &failed) {
    const std::size_t at = result.find("failed=");
    failed = at == std::string::npos ? 0 : std::atoi(result.c_str() + at + 7);
    return std::atof(result.c_str());
}

// The paint and result bounds: a start on a machine that is busy elsewhere
// can take tens of seconds; none of these is near a normal start's time.
constexpr auto paint_bound = 120s;
constexpr auto result_bound = 180s;

// How a round went: complete, an event that did not come in time, or a
// child that ended before its event (its messages are shown then).
enum class round_end { complete, missed_event, child_ended };

// Says that a child ended before `what`, with the end of its messages.
round_end show_early_end(const child &c, const std::string &what) {
    std::printf("    %s %s before %s; its messages (%s) end:\n%s", c.name.c_str(),
                c.how_it_ended().c_str(), what.c_str(), c.log.c_str(), log_tail(c).c_str());
    return round_end::child_ended;
}

// Waits for the event `path` that `from` is to cause.
round_end wait_for_event(reporter &r, const std::string &path, std::chrono::seconds bound,
                         child &from, std::pair<clock_type::time_point, std::string> &seen) {
    if (r.wait(path, bound, seen, [&from] { return from.alive(); }))
        return round_end::complete;
    if (!from.has_ended())
        return round_end::missed_event;
    return show_early_end(from, "it reported " + path);
}

// One round: the backend alone, then the bare engine on its page and on the
// message page, then TOVO, which starts the backend itself, and the query
// page in its window.
round_end run_round(const fs::path &app, const std::string &name, reporter &r,
                    round_figures &figures) {
    figures = {};
    std::pair<clock_type::time_point, std::string> seen;
    const fs::path home = work / ("home-" + name);
    child backend;
    figures.backend_ms = start_backend(app, home, "backend-" + name, backend);
    if (figures.backend_ms < 0) {
        const round_end how =
            backend.has_ended() ? show_early_end(backend, "it answered") : round_end::missed_event;
        stop_backend(backend);
        return how;
    }
    r.clear();
    auto t0 = clock_type::now();
    child probe = spawn("probe-paint-" + name,
                        {(work / "webkit_probe").string(), "http://127.0.0.1:8080/"}, home);
    round_end how = wait_for_event(r, "/painted", paint_bound, probe, seen);
    if (how == round_end::complete)
        figures.engine_ms = std::chrono::duration<double, std::milli>(seen.first - t0).count();
    probe.end();
    if (how == round_end::complete) {
        r.clear();
        probe = spawn(
            "probe-message-" + name,
            {(work / "webkit_probe").string(), "http://127.0.0.1:8080/bench/message_rtt.html"},
            home);
        how = wait_for_event(r, "/result", result_bound, probe, seen);
        if (how == round_end::complete)
            figures.message_us = result_us(seen.second, figures.failed_messages);
        probe.end();
    }
    stop_backend(backend);
    if (how != round_end::complete)
        return how;

    const fs::path tovo_home = work / ("tovo-home-" + name);
    r.clear();
    t0 = clock_type::now();
    child tovo = spawn("tovo-" + name, {(app / "TOVO").string()}, tovo_home);
    how = wait_for_event(r, "/painted", paint_bound, tovo, seen);
    if (how == round_end::complete)
        figures.tovo_ms = std::chrono::duration<double, std::milli>(seen.first - t0).count();
    if (how == round_end::complete) {
        r.clear();
        const std::string answer =
            exchange(27028, "OPENURL http://127.0.0.1:8080/bench/query_rtt.html");
        if (answer.rfind("+OK", 0) != 0) {
            std::printf("    TOVO answered \"%s\" to OPENURL\n", answer.c_str());
            how = round_end::missed_event;
        } else {
            how = wait_for_event(r, "/result", result_bound, tovo, seen);
        }
        if (how == round_end::complete)
            figures.query_us = result_us(seen.second, figures.failed_queries);
    }
    tovo.end();
    stop_foreign_backend(tovo_home);
    return how;
}

int run(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: frontend_bench DIST_FOLDER (inside isolated_run)\n");
        return 2;
    }
    tovo_bench::require_isolation();
    std::signal(SIGPIPE, SIG_IGN);
    const std::string stem = "tovo-frontend-bench-" + std::to_string(::getpid());
    work = fs::temp_directory_path() / stem;
    logs = fs::temp_directory_path() / (stem + "-logs");
    const fs::path app = work / "app";
    fs::create_directories(work);
    fs::create_directories(logs);
    std::printf("messages of the children: %s\n", logs.c_str());
    fs::copy(argv[1], app, fs::copy_options::recursive);
    fs::copy(fs::path(BENCH_PAGES_DIR), app / "html" / "bench", fs::copy_options::recursive);
    fs::copy_file(fs::path(argv[0]).parent_path() / "webkit_probe", work / "webkit_probe");
    // The start page tells when it has been painted: two animation frames
    // after its script ran, the first frame is on the screen.
    if (!(std::ofstream(app / "html" / "index.html", std::ios::app)
          << "<script>requestAnimationFrame(function(){requestAnimationFrame(function(){"
             "fetch('http://127.0.0.1:9090/painted',{mode:'no-cors'});});});</script>\n")
             .flush())
        return tovo_bench::measurement_failed("the start page in " + app.string() +
                                              " could not be written");

    reporter r;
    r.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(r.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9090);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(r.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(r.fd, 64) != 0) {
        std::fprintf(stderr, "frontend_bench: the report listener could not take port 9090\n");
        return 1;
    }
    std::thread(&reporter::serve, &r).detach();

    child x;
    if (!start_x_server(x)) {
        std::fprintf(stderr, "frontend_bench: Xvfb did not start (its messages: %s)\n",
                     x.log.c_str());
        return 1;
    }

    // A first engine start fills the shared caches; it is not measured. A
    // backend that does not start here will not start in a round either.
    {
        const fs::path home = work / "home-warm-up";
        child backend;
        if (start_backend(app, home, "backend-warm-up", backend) < 0) {
            const std::string how =
                backend.has_ended() ? backend.how_it_ended() : "did not answer within 60 s";
            stop_backend(backend);
            x.end();
            return tovo_bench::measurement_failed("the backend " + how + "; its messages (" +
                                                  backend.log.string() + ") end:\n" +
                                                  log_tail(backend));
        }
        std::pair<clock_type::time_point, std::string> warm;
        child probe = spawn("probe-warm-up",
                            {(work / "webkit_probe").string(), "http://127.0.0.1:8080/"}, home);
        r.wait("/painted", paint_bound, warm, [&probe] { return probe.alive(); });
        probe.end();
        stop_backend(backend);
        r.clear();
    }

    // A round that misses one of its events (a machine busy elsewhere can
    // hold a start past its bound) or whose child ended first (an engine
    // that crashed under load) is run again.
    std::vector<double> backend_ms, engine_ms, tovo_ms, message_us, query_us;
    int failed_messages = 0, failed_queries = 0;
    int after_missed_event = 0, after_child_ended = 0;
    for (int round = 0; round < rounds; ++round) {
        round_figures figures;
        round_end how = round_end::missed_event;
        for (int attempt = 0; attempt < attempts_per_round && how != round_end::complete;
             ++attempt) {
            if (x.has_ended()) {
                std::fflush(stdout);
                std::fprintf(stderr, "frontend_bench: Xvfb %s; its messages: %s\n",
                             x.how_it_ended().c_str(), x.log.c_str());
                return 1;
            }
            if (attempt > 0)
                ++(how == round_end::child_ended ? after_child_ended : after_missed_event);
            const std::string name = std::to_string(round) + "-" + std::to_string(attempt);
            how = run_round(app, name, r, figures);
            if (how != round_end::complete)
                std::printf("    round %d, attempt %d: %s\n", round + 1, attempt + 1,
                            how == round_end::child_ended ? "a child ended before its event"
                                                          : "an event did not come in time");
        }
        if (how != round_end::complete)
            break;
        backend_ms.push_back(figures.backend_ms);
        engine_ms.push_back(figures.engine_ms);
        tovo_ms.push_back(figures.tovo_ms);
        message_us.push_back(figures.message_us);
        query_us.push_back(figures.query_us);
        failed_messages += figures.failed_messages;
        failed_queries += figures.failed_queries;
    }
    x.end();
    std::error_code ignored;
    fs::remove_all(work, ignored);

    if (tovo_ms.size() != rounds)
        return tovo_bench::measurement_failed(
            "a round stayed incomplete after " + std::to_string(attempts_per_round) +
            " attempts (" + std::to_string(tovo_ms.size()) + " of " + std::to_string(rounds) +
            " rounds complete); the children's messages are in " + logs.string());
    // A failed query or message is timed as a round trip it did not make.
    if (failed_messages || failed_queries)
        return tovo_bench::measurement_failed(
            std::to_string(failed_messages) + " bare script messages and " +
            std::to_string(failed_queries) +
            " page queries failed; the children's messages are in " + logs.string());
    tovo_bench::verdicts verdicts;
    const double alone = median(backend_ms) + median(engine_ms);
    std::printf("start to paint (median of %d; rounds run again after a missed event: %d, after "
                "a child ended: %d)\n",
                rounds, after_missed_event, after_child_ended);
    std::printf("  backend start to first answered GET   %8.1f ms\n", median(backend_ms));
    std::printf("  bare WebKit start to first paint      %8.1f ms\n", median(engine_ms));
    std::printf("  sum                                    %8.1f ms\n", alone);
    std::printf("  TOVO start to the page painted         %8.1f ms\n", median(tovo_ms));
    std::printf(
        "  ratio TOVO / sum                       %s\n",
        verdicts.judge({tovo_bench::bound::at_most, 1.5}, median(tovo_ms) / alone, 2).c_str());
    std::printf("page query round trip (median of %d rounds, each the median of 20 batches of 100 "
                "sequential)\n",
                rounds);
    std::printf("  bare WebKit script message with reply  %8.1f us (rounds: %s)\n",
                median(message_us), round_list(message_us).c_str());
    std::printf("  window.cefQuery through TOVO           %8.1f us (rounds: %s)\n",
                median(query_us), round_list(query_us).c_str());
    std::printf(
        "  ratio                                  %s\n",
        verdicts.judge({tovo_bench::bound::at_most, 2}, median(query_us) / median(message_us), 2)
            .c_str());
    return verdicts.finish();
}

} // namespace

int main(int argc, char **argv) {
    return tovo_bench::run_guarded([&] { return run(argc, argv); });
}
