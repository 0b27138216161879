// The backend launcher against a fake backend `main` (fake_backend_main.cpp),
// one network namespace and one set of user folders per case. Start timeouts
// are short here; the bounds they stand for are the same code paths.
#include "common/logger.h"
#include "common/pid_file.h"
#include "frontend/backend_child.h"
#include "frontend/backend_launcher.h"
#include "frontend/local_sockets.h"
#include "frontend/project_state.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using tovo_test::eventually;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A socket listening on 127.0.0.1:port that never accepts: connections
// complete in its backlog and are never answered. -1 when the port is taken.
int listen_without_answering(int port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_text(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Launcher : public testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tovo-launcher-" + std::to_string(::getpid()));
        fs::create_directories(root_);
        // A blank in the folder: the backend is started without a shell.
        program_folder_ = root_ / "app dir";
        fs::create_directories(program_folder_);
        fs::copy_file(FAKE_BACKEND_PATH, program_folder_ / "main");
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        backend_launcher::set_program_folder(program_folder_.string());
        backend_launcher::set_alert_presenter(
            [this](const std::string &title, const std::string &text) {
                std::lock_guard<std::mutex> lock(alerts_mutex_);
                alerts_.emplace_back(title, text);
            });
        set_log_file(root_.string(), "tovo_app.log");
        backend_launcher::set_stop_check({});
    }

    void TearDown() override {
        for (pid_t pid : {backend_child::pid(), other_fake_})
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        fs::remove_all(root_);
    }

    fs::path data_dir() const { return root_ / "data" / "Tovo"; }
    std::string fake_log() const { return read_text(data_dir() / "fake.log"); }
    std::string app_log() const { return read_text(root_ / "tovo_app.log"); }
    static bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

    // The milliseconds stamp of the fake's first line containing `text`, or -1.
    long long fake_time_of(const std::string &text) const {
        std::istringstream lines(fake_log());
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos)
                return std::atoll(line.c_str());
        return -1;
    }

    fs::path root_;
    fs::path program_folder_;
    // A start may run on a thread of its own while the test looks on.
    std::mutex alerts_mutex_;
    std::vector<std::pair<std::string, std::string>> alerts_;
    pid_t other_fake_ = -1;
};

TEST_F(Launcher, StartsOnlyAfterTheFirstByteAndBothProbes) {
    ::setenv("FAKE_FIRST_BYTE_DELAY_MS", "700", 1);
    EXPECT_EQ(start_backend(10.0), started);
    const long long first_byte = fake_time_of("first byte");
    const long long first_probe = fake_time_of("27027 PING");
    ASSERT_GT(first_byte, 0);
    ASSERT_GT(first_probe, 0);
    EXPECT_GE(first_probe, first_byte); // nothing probes a backend that has not begun
    EXPECT_NE(fake_time_of("8080 GET / HTTP/1.1"), -1);
    EXPECT_NE(app_log().find("Tovo backend process started..."), std::string::npos);
    EXPECT_NE(app_log().find("testing background process: PING 27027 result: +OK ok?: 1"),
              std::string::npos);
}

TEST_F(Launcher, ProbeRepliesDecideTheResult) {
    const struct {
        const char *ping, *http;
        int expected;
    } cases[] = {
        {"err", "ok", started},         // any reply passes the PING probe
        {"close", "ok", start_timeout}, // an empty one does not
        {"ok", "http10", start_timeout},
        {"ok", "404", start_timeout},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ping) + " / " + c.http);
        ::setenv("FAKE_PING", c.ping, 1);
        ::setenv("FAKE_HTTP", c.http, 1);
        EXPECT_EQ(start_backend(1.5), c.expected);
        if (c.expected == started) {
            ::kill(backend_child::pid(), SIGKILL);
            EXPECT_TRUE(eventually([] { return backend_child::reap_if_exited(); }, 5s));
        }
        fs::remove(data_dir() / "main.pid");
    }
}

TEST_F(Launcher, AStartThatGivesUpStopsTheBackendItStarted) {
    // A backend that ends on SIGTERM, and one that ignores it and needs SIGKILL.
    for (const char *ignore_sigterm : {"0", "1"}) {
        SCOPED_TRACE(ignore_sigterm);
        ::setenv("FAKE_HTTP", "404", 1);
        ::setenv("FAKE_IGNORE_SIGTERM", ignore_sigterm, 1);
        const auto start = clock_type::now();
        EXPECT_EQ(start_backend(1.0), start_timeout);
        // The probes' bound, then at most the grace before SIGKILL (5 s), plus
        // room for a loaded machine.
        EXPECT_LT(seconds_since(start), 1.0 + 5.0 + 5.0 + 10.0);
        const pid_t child = backend_child::pid();
        EXPECT_FALSE(alive(child)); // stopped and reaped: no orphan, no zombie
        EXPECT_FALSE(fs::exists(data_dir() / "main.pid"));
        EXPECT_NE(app_log().find("Stopping the backend that never answered"), std::string::npos);
    }
}

TEST_F(Launcher, AProbeReplyIsLoggedCappedAndEscaped) {
    ::setenv("FAKE_HTTP", "big", 1);
    ASSERT_EQ(start_backend(10.0), started);
    const std::string log = app_log();
    const std::size_t line = log.find("testing background process: GET on port 8080 result: ");
    ASSERT_NE(line, std::string::npos);
    const std::string logged = log.substr(line, log.find('\n', line) - line);
    EXPECT_EQ(log.find('\r'), std::string::npos); // no raw line ends: one line per probe
    EXPECT_NE(logged.find("HTTP/1.1 200 OK\\r\\n"), std::string::npos);
    EXPECT_NE(logged.find("... ("), std::string::npos); // cut, with the whole length
    EXPECT_LT(logged.size(), 4u * 2048u + 200u);        // 2 KiB of the reply, escaped
    EXPECT_NE(logged.find(" ok?: 1"), std::string::npos);
}

TEST_F(Launcher, OncePingHasPassedLaterCyclesConnectWithoutSending) {
    ::setenv("FAKE_HTTP", "404", 1);
    EXPECT_EQ(start_backend(1.0), start_timeout);
    const std::string log = fake_log();
    std::size_t pings = 0, silent = 0;
    for (std::size_t at = 0; (at = log.find("27027 PING", at)) != std::string::npos; ++at)
        ++pings;
    for (std::size_t at = 0; (at = log.find("27027 (nothing)", at)) != std::string::npos; ++at)
        ++silent;
    EXPECT_EQ(pings, 1u);
    EXPECT_GE(silent, 2u);
    // The probe's log says what changed, not every cycle.
    const std::string app = app_log();
    for (const char *probe :
         {"testing background process: PING 27027", "testing background process: GET on port"}) {
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = app.find(probe, at)) != std::string::npos; ++at)
            ++lines;
        EXPECT_EQ(lines, 1u) << probe;
    }
}

TEST_F(Launcher, ABackendThatNeverWritesIsStoppedAndReaped) {
    ::setenv("FAKE_OUTPUT", "silent", 1);
    const auto start = clock_type::now();
    EXPECT_EQ(start_backend(1.0), launch_failed);
    EXPECT_LT(seconds_since(start), 1.0 + 5.0);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_FALSE(alive(backend_child::pid())); // stopped and reaped, not a zombie
    EXPECT_NE(app_log().find("Failed start backend"), std::string::npos);
}

TEST_F(Launcher, ABackendThatEndsWithoutOutputFailsAtOnce) {
    ::setenv("FAKE_OUTPUT", "none", 1);
    const auto start = clock_type::now();
    EXPECT_EQ(start_backend(10.0), launch_failed);
    EXPECT_LT(seconds_since(start), 3.0);
}

TEST_F(Launcher, AHungControlPortCannotHoldTheStart) {
    ::setenv("FAKE_PING", "hang", 1);
    const auto start = clock_type::now();
    EXPECT_EQ(start_backend(1.0), start_timeout);
    // One cycle may run past the limit, by the probe's own bound at most.
    EXPECT_LT(seconds_since(start), 1.0 + 5.0 + 2.0);
}

TEST_F(Launcher, AMissingBackendIsReported) {
    fs::remove(program_folder_ / "main");
    EXPECT_FALSE(launch_backend());
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].first, "TOVO?");
    EXPECT_EQ(alerts_[0].second,
              "It seems TOVO is missing a component (main). Please re-install TOVO.");
    EXPECT_NE(app_log().find("Tovo backend executable not found. Exiting..."), std::string::npos);
}

TEST_F(Launcher, APortInUseStopsTheStartBeforeAnythingRuns) {
    // 8081 is only the debugger's, yet it must be free too.
    const int holder = listen_without_answering(8081, 1);
    ASSERT_GE(holder, 0);
    EXPECT_FALSE(launch_backend());
    ::close(holder);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].first, "Failed to start TOVO");
    EXPECT_NE(alerts_[0].second.find("TOVO needs the ports 8080, 8081, 27027 and 27028."),
              std::string::npos)
        << alerts_[0].second;
    EXPECT_EQ(alerts_[0].second.find(';'), std::string::npos);
    // Which one is taken, in the alert and in the log, and the alert itself.
    EXPECT_NE(alerts_[0].second.find("port 8081, which another program uses"), std::string::npos)
        << alerts_[0].second;
    const std::string log = app_log();
    EXPECT_NE(log.find("Port 8081 is not free: another program uses it"), std::string::npos) << log;
    EXPECT_NE(log.find("Alert: Failed to start TOVO: " + alerts_[0].second), std::string::npos);
    EXPECT_FALSE(fs::exists(data_dir() / "fake.log")); // never started
}

TEST_F(Launcher, EachFailedStartSaysWhatHappenedAndIsLogged) {
    const struct {
        const char *variable, *value, *says;
    } cases[] = {
        {"FAKE_HTTP", "404", "did not answer within 1 s and was stopped"},
        {"FAKE_OUTPUT", "none", "ended before it wrote anything"},
        {"FAKE_OUTPUT", "silent", "wrote nothing within 1 s and was stopped"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        ::setenv(c.variable, c.value, 1);
        alerts_.clear();
        EXPECT_FALSE(launch_backend(1.0));
        ::unsetenv(c.variable);
        fs::remove(data_dir() / "main.pid"); // a stopped fake leaves it
        ASSERT_EQ(alerts_.size(), 1u);
        EXPECT_EQ(alerts_[0].first, "Failed to start TOVO");
        const std::string &text = alerts_[0].second;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("unknown error"), std::string::npos) << text;
        EXPECT_NE(text.find("Please send log file " + (root_ / "tovo_app.log").string()),
                  std::string::npos)
            << text;
        EXPECT_NE(app_log().find("Alert: Failed to start TOVO: " + text), std::string::npos);
    }
}

// A close request waits for this answer on the window's thread: a backend
// that is gone or silent must not hold it.
TEST(BackendProjectState, AnAbsentOrSilentBackendIsUnknownWithinTheBound) {
    EXPECT_EQ(ask_backend_project_state(8080, 500ms), backend_project_state::unknown);
    // Connections complete in the listen backlog, but nothing is ever answered.
    const int holder = listen_without_answering(8080, 4);
    ASSERT_GE(holder, 0);
    const auto start = clock_type::now();
    EXPECT_EQ(ask_backend_project_state(8080, 500ms), backend_project_state::unknown);
    EXPECT_LT(seconds_since(start), 5.0);
    ::close(holder);
}

TEST_F(Launcher, AnUncleanPreviousRunIsReportedAndTheStartGoesOn) {
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "main.pid") << 999999; // no such process
    const fs::path backend_log = program_folder_ / "tovo.log";
    std::ofstream(backend_log) << "the last words of the backend that died\n";
    EXPECT_TRUE(launch_backend());
    ASSERT_GE(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].first, "Warning");
    EXPECT_NE(alerts_[0].second.find("Please send log file " + (root_ / "tovo_app.log").string()),
              std::string::npos);
    EXPECT_NE(read_text(data_dir() / "main.pid"), "999999"); // the new backend's
    // The dead backend's log is kept for the user to send, and the alert says where.
    const std::string kept = backend_log.string() + ".1";
    EXPECT_EQ(read_text(kept), "the last words of the backend that died\n");
    EXPECT_NE(alerts_[0].second.find(kept), std::string::npos) << alerts_[0].second;
    EXPECT_NE(app_log().find("is kept as " + kept), std::string::npos);
}

TEST_F(Launcher, ARunningAnsweringBackendIsRestartedOnce) {
    ASSERT_EQ(start_backend(10.0), started);
    other_fake_ = backend_child::pid();
    EXPECT_TRUE(launch_backend()) << app_log();
    ASSERT_EQ(alerts_.size(), 1u) << alerts_.back().second;
    EXPECT_EQ(alerts_[0].first, "Please wait");
    EXPECT_NE(fake_time_of("27027 SIGINT"), -1);
    EXPECT_NE(backend_child::pid(), other_fake_);
    EXPECT_TRUE(alive(backend_child::pid()));
    ::waitpid(other_fake_, nullptr, 0);
    other_fake_ = -1;
}

// A backend left running that does not answer: one that answers wrongly, and
// one stopped (SIGSTOP), whose probes each wait out their own bound. The
// alert names the wait TOVO made, and its advice ends either process.
TEST_F(Launcher, ARunningBackendThatDoesNotAnswerIsNotResponding) {
    const struct {
        const char *what;
        bool stopped;
    } cases[] = {{"answering 404", false}, {"stopped (SIGSTOP)", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("FAKE_HTTP", "404", 1);
        ASSERT_EQ(backend_child::launch((program_folder_ / "main").string(), 10s),
                  backend_child::launch_outcome::first_byte);
        ::unsetenv("FAKE_HTTP");
        other_fake_ = backend_child::pid();
        const std::string pid = std::to_string(other_fake_);
        if (c.stopped)
            ::kill(other_fake_, SIGSTOP);
        alerts_.clear();
        const auto start = clock_type::now();
        EXPECT_FALSE(launch_backend());
        const double waited = seconds_since(start);
        std::printf("%s: the start gave up after %.2f s\n", c.what, waited);
        if (!c.stopped) {
            EXPECT_LT(waited, 3.0 + 2.0);
        }
        ASSERT_EQ(alerts_.size(), 1u);
        // What TOVO knows: which process, that it did not answer, and for
        // how long TOVO waited (whole seconds, never more than it waited).
        const std::string text = alerts_[0].second;
        EXPECT_NE(text.find("(pid " + pid + ")"), std::string::npos) << text;
        const std::string within = "did not answer within ";
        const std::size_t figure = text.find(within);
        ASSERT_NE(figure, std::string::npos) << text;
        const long said = std::atol(text.c_str() + figure + within.size());
        EXPECT_GE(said, 3) << text;
        EXPECT_LE(static_cast<double>(said), waited) << text;
        EXPECT_GT(static_cast<double>(said) + 1.0, waited - 1.0) << text;
        for (const char *guess : {"unknown state", "restart your computer"})
            EXPECT_EQ(text.find(guess), std::string::npos) << text;
        // The advice, followed, ends the process, also a stopped one; the
        // last resort is named too.
        const std::string with = "for example with: ";
        const std::size_t advice = text.find(with);
        ASSERT_NE(advice, std::string::npos) << text;
        std::size_t advice_end = text.find(", or", advice);
        if (advice_end == std::string::npos)
            advice_end = text.find(')', advice);
        ASSERT_NE(advice_end, std::string::npos) << text;
        const std::string commands =
            text.substr(advice + with.size(), advice_end - advice - with.size());
        EXPECT_NE(commands.find("kill " + pid), std::string::npos) << commands;
        EXPECT_NE(text.find("kill -9 " + pid, advice_end), std::string::npos) << text;
        EXPECT_EQ(std::system(("/bin/sh -c '" + commands + "'").c_str()), 0) << commands;
        int status = 0;
        EXPECT_TRUE(eventually(
            [&] { return ::waitpid(other_fake_, &status, WNOHANG) == other_fake_; }, 10s))
            << commands << " left pid " << pid << " running";
        ::kill(other_fake_, SIGKILL);
        ::waitpid(other_fake_, nullptr, 0);
        other_fake_ = -1;
        fs::remove(data_dir() / "main.pid"); // a backend ended by SIGTERM leaves it
    }
}

// Ctrl+C in TOVO's terminal signals TOVO's process group; the backend hears
// of it only through TOVO's own stop.
TEST_F(Launcher, TheBackendRunsInAProcessGroupOfItsOwn) {
    ASSERT_EQ(start_backend(10.0), started);
    const pid_t backend = backend_child::pid();
    EXPECT_EQ(::getpgid(backend), backend);
    EXPECT_NE(::getpgid(backend), ::getpgrp());
}

// A stop signal during the start's waits (the first byte, then the probes,
// each up to the 30 s given here) ends the start at once, with the backend
// started stopped and no alert.
TEST_F(Launcher, AStopSignalEndsTheStartAtOnce) {
    const struct {
        const char *variable, *value, *wait;
    } cases[] = {
        {"FAKE_OUTPUT", "silent", "for the first byte"},
        {"FAKE_HTTP", "404", "for the probes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wait);
        ::setenv(c.variable, c.value, 1);
        alerts_.clear();
        const auto start = clock_type::now();
        backend_launcher::set_stop_check([start] { return seconds_since(start) > 1.0; });
        EXPECT_FALSE(launch_backend(30.0));
        const double took = seconds_since(start);
        ::unsetenv(c.variable);
        backend_launcher::set_stop_check({});
        std::printf("the start ended %.2f s after it began (the signal at 1 s)\n", took);
        EXPECT_LT(took, 1.0 + 4.0);
        EXPECT_TRUE(alerts_.empty()) << alerts_[0].second;
        EXPECT_FALSE(alive(backend_child::pid())); // stopped and reaped
        EXPECT_FALSE(fs::exists(data_dir() / "main.pid"));
        EXPECT_NE(app_log().find("A stop signal came during the start"), std::string::npos);
    }
}

// A stop signal during a start whose backend hangs (stopped, SIGSTOP): TOVO
// waits for it as long as a stop gets (shortened here), and meanwhile a
// second start hears that TOVO is stopping; then it kills the backend and
// says so.
TEST_F(Launcher, AStopSignalDuringAStartWhoseBackendHangsSaysSoAndLogsTheKill) {
    constexpr auto limit = 2s;
    backend_launcher::set_interrupted_start_stop_limit(limit);
    // This process is the TOVO that starts.
    fs::create_directories(data_dir());
    std::ofstream(frontend_pid_path()) << ::getpid();
    ::setenv("FAKE_HTTP", "404", 1); // never ready: the probes go on
    std::atomic<bool> signalled{false};
    backend_launcher::set_stop_check([&signalled] { return signalled.load(); });
    std::atomic<bool> start_ended{false};
    std::thread starting([&] {
        EXPECT_FALSE(launch_backend(30.0));
        start_ended = true;
    });
    EXPECT_TRUE(eventually([this] { return fake_time_of("8080 GET") != -1; }, 20s));
    ::unsetenv("FAKE_HTTP");
    const pid_t backend = backend_child::pid();
    ::kill(backend, SIGSTOP); // hung for good: it never answers, never ends by itself
    const auto signalled_at = clock_type::now();
    signalled = true;

    EXPECT_TRUE(eventually([] { return fs::exists(frontend_stopping_path()); }, 20s)) << app_log();
    {
        std::lock_guard<std::mutex> lock(alerts_mutex_);
        alerts_.clear();
    }
    EXPECT_FALSE(check_single_instance());
    EXPECT_TRUE(eventually([&start_ended] { return start_ended.load(); }, 60s));
    starting.join();
    const double took = seconds_since(signalled_at);
    backend_launcher::set_stop_check({});
    backend_launcher::set_interrupted_start_stop_limit(backend_launcher::stop_wait_limit);
    std::printf("the start ended %.2f s after the stop signal\n", took);
    {
        std::lock_guard<std::mutex> lock(alerts_mutex_);
        ASSERT_EQ(alerts_.size(), 1u);
        EXPECT_EQ(alerts_[0].first, "TOVO is still stopping") << alerts_[0].second;
    }
    // The probe under way (its own bound, 5 s each), the limit, the kill.
    EXPECT_LT(took, 10.0 + 2.0 + 10.0);
    EXPECT_FALSE(alive(backend)); // killed and reaped
    EXPECT_FALSE(fs::exists(data_dir() / "main.pid"));
    const std::string log = app_log();
    const std::string pid = std::to_string(backend);
    EXPECT_NE(log.find("A stop signal came during the start: stopping main (pid " + pid +
                       ", SIGTERM; killed if it has not ended within 2 s)"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("main did not end within 2 s of SIGTERM: killing it (pid " + pid + ", SIGKILL)"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("main (pid " + pid + ") ended: killed by signal 9 (SIGKILL)"),
              std::string::npos)
        << log;
}

TEST_F(Launcher, TheBackendsOutputKeepsBeingDrained) {
    ::setenv("FAKE_FLOOD_BYTES", "1048576", 1); // far beyond a pipe's 64 KiB
    ASSERT_EQ(start_backend(10.0), started);
    EXPECT_TRUE(eventually([this] { return fake_time_of("flood done") != -1; }, 10s));
}

TEST_F(Launcher, StopWaitsForTheBackendWithinItsBound) {
    ::setenv("FAKE_STOP_DELAY_MS", "1200", 1);
    ASSERT_EQ(start_backend(10.0), started);
    auto start = clock_type::now();
    stop_backend(10s);
    EXPECT_GE(seconds_since(start), 1.1);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_FALSE(fs::exists(data_dir() / "main.pid"));
    const std::string log = app_log();
    EXPECT_LT(log.find("Sending SIGINT to main"), log.find("Sending SIGINT to remote ctrl"));
    // main.pid naming the backend that stops is the normal case: not worth a line.
    EXPECT_EQ(log.find("pidfile exists with pid"), std::string::npos) << log;
}

TEST_F(Launcher, StopEndsABackendThatNeverEnds) {
    // One that answers "SIGINT" and runs on, and one that ignores SIGTERM too.
    for (const char *ignore_sigterm : {"0", "1"}) {
        SCOPED_TRACE(ignore_sigterm);
        ::setenv("FAKE_NEVER_STOP", "1", 1);
        ::setenv("FAKE_IGNORE_SIGTERM", ignore_sigterm, 1);
        ASSERT_EQ(start_backend(10.0), started);
        const pid_t backend = backend_child::pid();
        const auto start = clock_type::now();
        stop_backend(1s);
        // The bound, then SIGKILL at once: it has had its time.
        EXPECT_LT(seconds_since(start), 1.0 + 3.0);
        EXPECT_FALSE(alive(backend)); // killed and reaped
        EXPECT_NE(app_log().find("main did not end within 1 s: killing it (pid " +
                                 std::to_string(backend) + ")"),
                  std::string::npos);
        fs::remove(data_dir() / "main.pid"); // a killed backend leaves it
    }
}

TEST_F(Launcher, StopEndsABackendThatIsNotOurChildToo) {
    // One left by an earlier front end: found through main.pid, not our child.
    ::setenv("FAKE_NEVER_STOP", "1", 1);
    ::setenv("FAKE_IGNORE_SIGTERM", "1", 1);
    const std::string path = (program_folder_ / "main").string();
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&other_fake_, path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([this] { return fake_time_of("first byte") != -1; }, 10s));
    stop_backend(1s);
    // Our child here (a zombie until reaped), though not the launcher's.
    int status = 0;
    ASSERT_TRUE(
        eventually([&] { return ::waitpid(other_fake_, &status, WNOHANG) == other_fake_; }, 10s));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    other_fake_ = -1;
}

TEST_F(Launcher, StopDoesNotWaitForADeadUnreapedBackend) {
    ASSERT_EQ(start_backend(10.0), started);
    ::kill(backend_child::pid(), SIGKILL); // leaves main.pid behind, and a zombie
    std::this_thread::sleep_for(200ms);
    const auto start = clock_type::now();
    stop_backend(20s);
    EXPECT_LT(seconds_since(start), 2.0);
}

TEST_F(Launcher, SingleInstanceCheck) {
    // A pid file of a live process of this very program: another front end.
    fs::create_directories(data_dir());
    std::ofstream(frontend_pid_path()) << ::getpid();
    EXPECT_FALSE(check_single_instance());
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].first, "TOVO already running?");
    EXPECT_EQ(read_text(frontend_pid_path()), std::to_string(::getpid()));

    // That front end's window has gone, and it stops its backend: it says so.
    std::ofstream(frontend_stopping_path()) << ::getpid();
    EXPECT_FALSE(check_single_instance());
    ASSERT_EQ(alerts_.size(), 2u);
    EXPECT_EQ(alerts_[1].first, "TOVO is still stopping");
    EXPECT_NE(alerts_[1].second.find("Please start TOVO again once it has stopped."),
              std::string::npos);
    EXPECT_EQ(read_text(frontend_pid_path()), std::to_string(::getpid()));
    // A marker left by another process says nothing of this one.
    std::ofstream(frontend_stopping_path()) << 999999;
    EXPECT_FALSE(check_single_instance());
    ASSERT_EQ(alerts_.size(), 3u);
    EXPECT_EQ(alerts_[2].first, "TOVO already running?");

    // A live process of another program, then a dead one: stale, replaced.
    for (const std::string &stale : {std::to_string(::getppid()), std::string("999999")}) {
        fs::remove(frontend_pid_path());
        std::ofstream(frontend_pid_path()) << stale;
        EXPECT_TRUE(check_single_instance()) << stale;
        EXPECT_EQ(read_text(frontend_pid_path()), std::to_string(::getpid()));
    }
}

// The pid file's folder cannot be made (a file where XDG_DATA_HOME should
// be): the alert and the log say so, not only that the pid file failed.
TEST_F(Launcher, APidFileThatCannotBeWrittenSaysWhy) {
    std::ofstream(root_ / "data") << "a file where the folder belongs";
    EXPECT_FALSE(check_single_instance());
    ASSERT_EQ(alerts_.size(), 1u);
    const std::string cause = "Not a directory (making its folder " + data_dir().string() + ")";
    EXPECT_NE(alerts_[0].second.find(frontend_pid_path() + ": " + cause), std::string::npos)
        << alerts_[0].second;
    EXPECT_NE(app_log().find(cause), std::string::npos) << app_log();
}

} // namespace
