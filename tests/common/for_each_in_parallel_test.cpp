// Work of many items side by side, under a task limit
// (tests/support/thread_limit.h): every item runs once, on the threads that
// could be started (the calling one at least), and the shortage is said once.
#include "common/for_each_in_parallel.h"
#include "tests/model/log_capture.h"
#include "tests/support/occurrences.h"
#include "tests/support/thread_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tovo_test::occurrences;

struct case_of_limit {
    long threads_to_be_had; // beyond those alive
    int most_at_once;       // the calling thread and those started
    std::size_t lines;      // about the shortage
};

TEST(ForEachInParallel, EveryItemRunsOnceOnTheThreadsThatCouldBeStarted) {
    constexpr std::size_t items = 200;
    constexpr std::size_t threads_at_most = 16;
    const std::vector<case_of_limit> cases = {
        {-1, 16, 0}, // no limit
        {5, 6, 1},
        {0, 1, 1},
    };
    for (const case_of_limit &c : cases) {
        SCOPED_TRACE("threads to be had: " + std::to_string(c.threads_to_be_had));
        tovo_test::log_capture log;
        thread_shortage shortage("Test work", "its items run on the threads it has");
        std::vector<std::atomic<int>> runs(items);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        // Items are held until as many run at once as threads could be
        // had (bounded): work run one item after another, or on fewer
        // threads than could be started, never gets there.
        std::atomic<bool> all_running{false};
        const auto bound = std::chrono::steady_clock::now() + 10s;
        const auto work = [&](std::size_t i) {
            const int now = ++running;
            int seen = most;
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            while (!all_running && std::chrono::steady_clock::now() < bound) {
                if (running >= c.most_at_once)
                    all_running = true;
                else
                    std::this_thread::sleep_for(1ms);
            }
            ++runs[i];
            --running;
        };
        if (c.threads_to_be_had >= 0) {
            const tovo_test::thread_limit limit(c.threads_to_be_had);
            for_each_in_parallel(items, threads_at_most, shortage, work);
        } else {
            for_each_in_parallel(items, threads_at_most, shortage, work);
        }
        EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const auto &n) { return n == 1; }));
        EXPECT_EQ(most.load(), c.most_at_once);
        EXPECT_EQ(static_cast<int>(threads.size()), c.most_at_once);
        // With no thread to be had, the calling thread runs them all (with
        // threads, those started may leave it none).
        if (c.most_at_once == 1) {
            EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
        }
        EXPECT_EQ(occurrences(log.text(), "no thread could be started"), c.lines) << log.text();
    }
}

} // namespace
