// A benchmark whose work fails part-way says so and ends at once: its
// simulated amplifiers killed, its log's disk full, its backend stopped or
// killed. Each runs with small sizes, the failure is made from outside, and
// the benchmark must exit 1 with the cause within its bound.
#include "tests/support/eventually.h"
#include "tests/support/private_mounts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string dist_folder() {
    const char *dist = std::getenv("TOVO_DIST_DIR");
    return dist ? dist : "";
}

// The parent of a process, from /proc (0 when it is gone).
pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The executable's path of a process ("" when it cannot be read).
std::string executable_of(pid_t pid) {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? "" : exe.string();
}

// A benchmark built beside this test, unless TOVO_BENCH_DIR names another
// build of them.
std::string bench_program(const std::string &name) {
    const char *bench_dir = std::getenv("TOVO_BENCH_DIR");
    return std::string(bench_dir && *bench_dir ? bench_dir : TOVO_BENCH_DIR) + "/" + name;
}

// A copy of a benchmark in a folder of its own under /var/tmp, removed with
// the object: it stays reachable when a test mounts something over the
// folder that holds the build (a clone under /tmp).
class bench_copy {
public:
    explicit bench_copy(const std::string &name) {
        char pattern[] = "/var/tmp/tovo-bench-copy-XXXXXX";
        folder_ = ::mkdtemp(pattern) ? pattern : "";
        path_ = folder_ + "/" + fs::path(name).filename().string();
        fs::copy_file(bench_program(name), path_);
    }
    ~bench_copy() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    const std::string &path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

// One benchmark run (`name` below the benchmarks' build, or an absolute
// path): its output in files of its own, its processes ended (by their ids)
// when the object ends, whatever became of the run.
class bench_run {
public:
    bench_run(const std::string &name, const std::vector<std::string> &arguments) {
        char pattern[] = "/var/tmp/tovo-bench-test-XXXXXX";
        folder_ = ::mkdtemp(pattern) ? pattern : "";
        std::vector<std::string> argv{name.front() == '/' ? name : bench_program(name)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::fflush(nullptr);
        // What the benchmark leaves behind when it ends comes to this process.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out =
                ::open((folder_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err =
                ::open((folder_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char *> args;
            for (std::string &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }

    ~bench_run() {
        // Whatever is left of the run, stopped processes too (SIGKILL ends
        // them): this process is their subreaper, so what the benchmark
        // left behind is still below it.
        for (const pid_t pid : descendants_of(::getpid()))
            ::kill(pid, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!exit_code_ && pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::string out() const { return slurp(folder_ + "/stdout"); }
    std::string err() const { return slurp(folder_ + "/stderr"); }

    // Every process below `root`.
    static std::set<pid_t> descendants_of(pid_t root) {
        std::set<pid_t> found;
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto &entry : fs::directory_iterator("/proc")) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                const pid_t pid = std::stoi(name);
                const pid_t parent = parent_of(pid);
                if ((parent == root || found.count(parent)) && found.insert(pid).second)
                    grew = true;
            }
        }
        return found;
    }

    // Waits (bounded) for a descendant whose executable is `program` (any
    // descendant when empty); 0 when none came.
    pid_t wait_for_child(const std::string &program, std::chrono::milliseconds timeout) {
        pid_t found = 0;
        tovo_test::eventually(
            [&] {
                for (const pid_t pid : descendants_of(pid_))
                    if (program.empty() || fs::path(executable_of(pid)).filename() == program)
                        found = pid;
                return found != 0;
            },
            timeout);
        return found;
    }

    bool wait_for_output(const std::string &text, std::chrono::milliseconds timeout) {
        return tovo_test::eventually([&] { return out().find(text) != std::string::npos; },
                                     timeout);
    }

    // The exit code once the benchmark has ended (128 + n for signal n), or
    // nullopt if it still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
        tovo_test::eventually(
            [&] {
                int status = 0;
                if (!exit_code_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                    ended_ = clock_type::now();
                    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return exit_code_.has_value();
            },
            timeout);
        return exit_code_;
    }

    // Seconds from `since` to the benchmark's end.
    double seconds_to_end(clock_type::time_point since) const {
        return std::chrono::duration<double>(ended_ - since).count();
    }

private:
    std::string folder_;
    pid_t pid_ = -1;
    clock_type::time_point ended_;
    std::optional<int> exit_code_;
};

// What a failed run must show: exit 1, "measurement failed: " with the
// cause, within the bound after the failure was made.
void expect_failed_with(bench_run &run, clock_type::time_point failure_made,
                        std::chrono::seconds bound, const std::string &cause) {
    const std::optional<int> code = run.wait_for_exit(bound * tovo_test::sanitizer_slowdown);
    ASSERT_TRUE(code.has_value()) << "still running " << bound.count()
                                  << " s after the failure; its output:\n"
                                  << run.out() << run.err();
    EXPECT_EQ(*code, 1) << run.out() << run.err();
    const std::string said = run.err();
    EXPECT_NE(said.find("measurement failed: "), std::string::npos) << said;
    EXPECT_TRUE(std::regex_search(said, std::regex(cause))) << cause << "\n" << said;
    std::printf("ended %.1f s after the failure was made; it said: %s",
                run.seconds_to_end(failure_made), said.c_str());
}

TEST(BenchmarkFailure, MirelMonitoringEndsOnceItsAmplifiersAreGone) {
    bench_run run("operations/mirel_monitoring_bench", {"3", "100000"});
    ASSERT_TRUE(run.wait_for_output("measuring", 120s)) << run.out() << run.err();
    const pid_t peer = run.wait_for_child("", 10s);
    ASSERT_GT(peer, 0);
    // Within the passes, as when the amplifiers die a few seconds in.
    ASSERT_EQ(::kill(peer, SIGKILL), 0);
    const auto killed = clock_type::now();
    expect_failed_with(run, killed, 60s,
                       "a simulated amplifier peer has ended \\(killed by signal 9\\)");
}

TEST(BenchmarkFailure, DriverExchangeFailsWhenItsLogCannotBeWritten) {
    // Run from a copy: the small /tmp would hide a build tree under /tmp.
    const bench_copy program("driver/driver_exchange_bench");
    tovo_test::enter_private_mounts();
    // The benchmark's log goes to /tmp; this one fills after a few hundred lines.
    tovo_test::tmpfs_mount small_tmp("/tmp", 64 * 1024);
    bench_run run(program.path(), {"200", "7"});
    expect_failed_with(run, clock_type::now(), 120s,
                       "the log /tmp/[^ ]+ could not be written \\([0-9]+ bytes free in /tmp");
}

TEST(BenchmarkFailure, WebEndsWhenItsStoppedBackendDoesNotAnswer) {
    bench_run run("web/web_bench", {dist_folder()});
    const pid_t backend = run.wait_for_child("", 60s);
    ASSERT_GT(backend, 0) << run.err();
    ASSERT_EQ(::kill(backend, SIGSTOP), 0);
    const auto stopped = clock_type::now();
    // 20 s for the web port, 20 s for the backend to end before it is killed.
    expect_failed_with(run, stopped, 90s, "the backend did not answer");
    // The failed run keeps its folder for its logs; this one is not needed.
    const std::string said = run.err();
    std::smatch kept;
    if (std::regex_search(said, kept, std::regex("logs kept in (/tmp/tovo-web-bench-[0-9]+)")))
        fs::remove_all(kept[1].str());
}

TEST(BenchmarkFailure, DiscoverySaysItsBackendHasEnded) {
    bench_run run("operations/discovery_bench", {dist_folder(), "3"});
    const pid_t backend = run.wait_for_child("main", 60s);
    ASSERT_GT(backend, 0) << run.err();
    const fs::path log = fs::path(executable_of(backend)).parent_path() / "tovo.log";
    // Killed once the discovery job has started: the wait for its frames
    // must notice.
    ASSERT_TRUE(tovo_test::eventually(
        [&] { return slurp(log).find("/api/job/start/") != std::string::npos; }, 120s))
        << slurp(log);
    ASSERT_EQ(::kill(backend, SIGKILL), 0);
    expect_failed_with(run, clock_type::now(), 30s,
                       "the backend has ended \\(killed by signal 9\\)");
}

struct web_memory_case {
    const char *name;
    const char *after; // the line printed before the backend is killed
};
void PrintTo(const web_memory_case &c, std::ostream *os) {
    *os << c.name;
}

class BenchmarkFailureWebMemory : public testing::TestWithParam<web_memory_case> {};

TEST_P(BenchmarkFailureWebMemory, SaysItsBackendHasEnded) {
    // Few bodies and a small project: the stages are what counts here.
    bench_run run("web/web_memory_bench", {dist_folder(), "4", "100"});
    ASSERT_TRUE(run.wait_for_output(GetParam().after, 180s)) << run.out() << run.err();
    const pid_t backend = run.wait_for_child("main", 10s);
    ASSERT_GT(backend, 0);
    ASSERT_EQ(::kill(backend, SIGKILL), 0);
    expect_failed_with(run, clock_type::now(), 30s,
                       "the backend has ended \\(killed by signal 9\\)");
}

INSTANTIATE_TEST_SUITE_P(Stages, BenchmarkFailureWebMemory,
                         testing::Values(web_memory_case{"Bodies", "idle backend:"},
                                         web_memory_case{"Import", "peak while it arrived"}),
                         [](const testing::TestParamInfo<web_memory_case> &info) {
                             return info.param.name;
                         });

} // namespace
