// The backend under a task limit it reaches (a service's TasksMax, a
// container's pids limit): a preloaded pthread_create (tests/support/
// thread_limit.cpp) refuses new threads with EAGAIN, as the kernel does,
// once TOVO_THREAD_LIMIT of them are alive. Tests run as root, where
// RLIMIT_NPROC does not hold, so the limit is imposed this way. The rebuild
// of a large project wants far more threads than are left: the backend must
// come up, end its load with its outcome, tell the pages, and keep the
// amplifiers' statuses moving. Runs in a network namespace of its own.
#include "tests/operations/mirel_backend.h"
#include "tests/support/occurrences.h"
#include "tests/support/process_status.h"
#include "tests/web/large_project.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tovo_test {
namespace {

using clock = std::chrono::steady_clock;

// The backend's own threads once it has started (8 processing threads, the
// transactor and the monitor, a thread and a watcher per lane, civetweb's
// 128 workers and its master) are about 145; a page sender and the requeue
// and body threads come with the first requests. This leaves the rebuild of
// a large project (128 threads wanted) a few dozen, and the lanes not many
// more.
constexpr long task_limit = 190;

// A project of `frames` amplifiers, the first `live` of which answer.
constexpr int frames = 300;
constexpr int live = 4;
constexpr std::uint32_t first = 0x100;

class ThreadLimitBackend : public mirel_backend {
protected:
    ThreadLimitBackend() {
        // The preloaded library comes before the sanitizers' runtime, which
        // would refuse to start otherwise.
        const char *options = std::getenv("ASAN_OPTIONS");
        std::string asan = options ? options : "";
        ::setenv("ASAN_OPTIONS",
                 (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        for (int n = 0; n < live; ++n)
            amplifiers.add(typical_amplifier(vendor, first + static_cast<std::uint32_t>(n)));
        amplifiers.set_recording(false);
    }

    void limit_threads(backend_process &process) {
        process.add_environment(std::string("LD_PRELOAD=") + TOVO_THREAD_LIMIT_LIBRARY);
        process.add_environment("TOVO_THREAD_LIMIT=" + std::to_string(task_limit));
    }

    std::string status_of_frame(int n) {
        return attribute(row("frames", std::to_string(n)), "mon_network_status");
    }

    // The answering amplifiers show online, and one that falls silent shows
    // offline while the others stay online.
    void expect_statuses_to_follow_the_amplifiers() {
        const auto bound = 60s * sanitizer_slowdown;
        for (int n = 1; n <= live; ++n)
            EXPECT_TRUE(eventually([&] { return status_of_frame(n) == "online"; }, bound))
                << "frame " << n << ": " << status_of_frame(n);
        amplifiers.with_amplifier(
            vendor, first, [](SimulatedAmplifier &a) { a.behaviour.fault = ReplyFault::silent; });
        EXPECT_TRUE(eventually([&] { return status_of_frame(1) == "offline"; }, bound))
            << status_of_frame(1);
        for (int n = 2; n <= live; ++n)
            EXPECT_EQ(status_of_frame(n), "online") << "frame " << n;
    }

    // The shortage is said once per place that starts threads, not at every
    // refused start; and it was reached.
    void expect_the_shortage_said_once_per_place(const std::string &log) {
        const std::size_t lines = occurrences(log, "no thread could be started");
        std::printf("shortage lines: %zu; refusal texts: %zu\n", lines,
                    occurrences(log, "Resource temporarily unavailable"));
        EXPECT_GE(lines, 1u) << "the limit was never reached";
        EXPECT_LE(occurrences(log, "Resource temporarily unavailable"), 16u);
    }
};

// The import of a large project while the backend runs under the limit.
TEST_F(ThreadLimitBackend, AnImportThatTheLimitCutsShortEndsWithItsOutcome) {
    limit_threads(backend);
    start(empty_project);
    std::printf("threads after the start: %ld (limit %ld)\n",
                status_field(backend.pid(), "Threads"), task_limit);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));

    started_import import_job;
    ASSERT_NO_FATAL_FAILURE(
        start_import(large_mirel_project(frames, first, host_side_address), import_job));
    const clock::time_point began = import_job.began;

    // The outcome, heard by the page that waits for it.
    const std::string done = import_job.outcome();
    bool heard_done = false;
    bool heard_wait_done = false;
    const bool ended = eventually(
        [&] {
            while (const auto text = page.next_text(100ms)) {
                heard_done = heard_done || (text->find(done) != std::string::npos &&
                                            text->find("\"status\":\"done\"") != std::string::npos);
                heard_wait_done = heard_wait_done || *text == "sigwaitdone";
            }
            return (heard_done && heard_wait_done) || !backend.running();
        },
        90s * sanitizer_slowdown);
    ASSERT_TRUE(backend.running())
        << "the backend ended with " << backend.wait_for_exit(1s).value_or(-1);
    EXPECT_TRUE(ended && heard_done && heard_wait_done)
        << "done " << heard_done << ", sigwaitdone " << heard_wait_done;
    std::printf("import outcome heard after %.1f s; threads %ld\n",
                std::chrono::duration<double>(clock::now() - began).count(),
                status_field(backend.pid(), "Threads"));
    EXPECT_FALSE(page.closed());

    expect_statuses_to_follow_the_amplifiers();
    expect_the_shortage_said_once_per_place(backend.read_log());
    EXPECT_EQ(backend.stop(60s), std::optional<int>(0));
}

// A start with a large project saved: its load, and the rebuild that the
// limit cuts short, at every start.
TEST_F(ThreadLimitBackend, AStartWithALargeProjectSavedComesUp) {
    limit_threads(backend);
    const clock::time_point began = clock::now();
    start(large_mirel_project(frames, first, host_side_address).c_str());
    ASSERT_TRUE(backend.running())
        << "the backend ended with " << backend.wait_for_exit(1s).value_or(-1);
    std::printf("working copy loaded after %.1f s; threads %ld\n",
                std::chrono::duration<double>(clock::now() - began).count(),
                status_field(backend.pid(), "Threads"));
    // Read by REST: a page opened now may find no thread for its sender
    // (it is closed, and opens again once one can be had).
    expect_statuses_to_follow_the_amplifiers();
    expect_the_shortage_said_once_per_place(backend.read_log());
    EXPECT_EQ(backend.stop(60s), std::optional<int>(0));
}

} // namespace
} // namespace tovo_test
