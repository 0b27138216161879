// The service's threads under a task limit (tests/support/thread_limit.h):
// a thread the system will not give never ends the backend nor stops its
// work. The lanes, the requeue and the service's own threads go on with the
// threads they have, take up the rest once threads start again, and say so
// once per shortage, not at every refused start.
#include "backend/service/delayed_requeue.h"
#include "backend/service/request_lane.h"
#include "tests/model/log_capture.h"
#include "tests/service/service_fixture.h"
#include "tests/support/occurrences.h"
#include "tests/support/thread_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tovo_test::occurrences;
using tovo_test::thread_limit;

// The refusal's own text, in every line that reports one.
constexpr const char *refusal_text = "Resource temporarily unavailable";

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Requests that run until released.
struct held_work {
    std::atomic<bool> holding{true};
    std::atomic<int> ran{0};
    void run(orv::model &) {
        while (holding)
            std::this_thread::sleep_for(1ms);
        ++ran;
    }
};

TEST(ThreadShortage, ALaneShortOfThreadsRunsEveryRequestOnThoseItHasAndSaysSoOnce) {
    tovo_test::log_capture log;
    held_work work;
    orv::request_lane lane(8);
    lane.start([&](orv::model &request) { work.run(request); });
    ASSERT_TRUE(eventually([&] { return lane.threads() == 1; }));
    {
        // Every push finds the one thread busy and asks for another.
        const thread_limit none(0);
        for (int n = 0; n < 50; ++n)
            lane.push(orv::model());
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(lane.threads(), 1u);
        work.holding = false;
        EXPECT_TRUE(eventually([&] { return work.ran == 50; })) << work.ran << " of 50 ran";
    }
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, refusal_text), 1u) << text;

    // Threads to be had again: the lane grows, and says so once.
    work.holding = true;
    for (int n = 0; n < 3; ++n)
        lane.push(orv::model());
    EXPECT_TRUE(eventually([&] { return lane.threads() >= 2; })) << lane.threads();
    work.holding = false;
    EXPECT_TRUE(eventually([&] { return work.ran == 53; }));
    lane.close();
    lane.join();
    EXPECT_EQ(occurrences(log.text(), "threads start again"), 1u) << log.text();
}

// A lane that got no thread at its start, nor its watcher: its requests run
// once threads can be had, and the watcher starts then too (a request in
// doubt lets the one behind it have a thread of its own).
TEST(ThreadShortage, ALaneThatStartedWithoutThreadsTakesItsWorkUpOnceItCan) {
    tovo_test::log_capture log;
    std::atomic<int> ran{0};
    std::atomic<bool> second_ran{false};
    orv::request_lane lane(orv::request_lane::limits{1, 4, 100ms, 10s, "retry lane"});
    {
        const thread_limit none(0);
        lane.start([&](orv::model &request) {
            if (request.equals("kind", "in_doubt"))
                eventually([&] { return second_ran.load(); }, 5s);
            else if (request.equals("kind", "behind"))
                second_ran = true;
            ++ran;
        });
        lane.push(orv::model());
        lane.push(orv::model());
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(ran, 0);
        EXPECT_EQ(lane.threads(), 0u);
    }
    lane.push(orv::model());
    EXPECT_TRUE(eventually([&] { return ran == 3; })) << ran << " of 3 ran";

    orv::model in_doubt;
    in_doubt.set("kind", "in_doubt");
    lane.push(in_doubt);
    orv::model behind;
    behind.set("kind", "behind");
    lane.push(behind);
    EXPECT_TRUE(eventually([&] { return second_ran.load(); }, 4s))
        << "the request behind one in doubt got no thread: no watcher";
    EXPECT_TRUE(eventually([&] { return ran == 5; }));
    lane.close();
    lane.join();
    EXPECT_EQ(occurrences(log.text(), refusal_text), 1u) << log.text();
    // The line names the lane, not only its bounds: the backend has two.
    EXPECT_EQ(occurrences(log.text(), "Retry lane of 1 (at most 4) threads: no thread could"), 1u)
        << log.text();
}

// The transactor hands a waiting request over: without a thread to hold it
// for its pause, it goes back to its queue at once, never lost.
TEST(ThreadShortage, ARequeueWithoutItsThreadHandsTheRequestBackAtOnce) {
    tovo_test::log_capture log;
    std::mutex mutex;
    std::vector<int> handed;
    const auto handed_back = [&](int id) {
        std::lock_guard lock(mutex);
        return std::find(handed.begin(), handed.end(), id) != handed.end();
    };
    orv::delayed_requeue requeue(
        [&](orv::model &&request) {
            std::lock_guard lock(mutex);
            handed.push_back(request.id);
        },
        10ms);
    {
        const thread_limit none(0);
        for (int id = 1; id <= 20; ++id)
            EXPECT_NO_THROW(requeue.hold(orv::model(id)));
        for (int id = 1; id <= 20; ++id)
            EXPECT_TRUE(handed_back(id)) << "request " << id << " was not handed back";
    }
    requeue.hold(orv::model(21));
    EXPECT_TRUE(eventually([&] { return handed_back(21); }));
    EXPECT_EQ(occurrences(log.text(), refusal_text), 1u) << log.text();
}

class ServiceShortOfThreads : public tovo_test::service_fixture {};

// Not one of the service's own threads can be had at its start: it still
// starts, and its work is done once the main thread can start them.
TEST_F(ServiceShortOfThreads, AStartWithoutThreadsLoadsTheWorkingCopyOnceThreadsCanBeHad) {
    tovo_test::log_capture log;
    {
        const thread_limit none(0);
        start_service();
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(service.working_copy_loaded);
        service.start_missing_threads(); // still none to be had
    }
    service.start_missing_threads();
    EXPECT_TRUE(eventually([&] { return service.working_copy_loaded.load(); }));
    service.start_missing_threads(); // nothing is missing: nothing more starts
    orv::model frame;
    frame.set("name", "amp");
    service.transaction_queue.push({service.get_generic_model("frames"), frame});
    EXPECT_TRUE(eventually([&] { return service.get_generic_model("frames").size() == 1; }));
    service.stop();
    started = false;
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "Service threads: no thread could be started"), 1u) << text;
    EXPECT_EQ(occurrences(text, "Starting processing thread"), 8u) << text;
    EXPECT_EQ(occurrences(text, "Starting transactor thread"), 1u) << text;
    EXPECT_EQ(occurrences(text, "Starting monitor thread"), 1u) << text;
}

} // namespace
