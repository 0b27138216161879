// A request lane's groups: the requests of one group (the amplifiers behind
// one Tesira server) run a few at a time, and while they wait for their turn
// they neither hold a thread nor the requests queued behind them. Requests
// that hear no reply for the lane's doubt threshold (passes that wait out
// silent amplifiers) hold back no request queued behind them, those that keep
// hearing replies keep the lane at its capacity, and the threads stay within
// the lane's hard bound.
#include "backend/service/request_lane.h"
#include "common/reply_heard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(request_lane_test, a_group_at_its_limit_holds_back_only_its_own_requests) {
    std::mutex mutex;
    std::atomic<bool> holding{true};
    int running_of_a = 0;
    int most_of_a = 0;
    std::atomic<int> others_done{0};
    orv::request_lane lane(
        8, [](const orv::model &r) { return r.get_string_or("group", ""); }, 2);
    lane.start([&](orv::model &request) {
        if (!request.equals("group", "a")) {
            ++others_done;
            return;
        }
        {
            std::lock_guard lock(mutex);
            most_of_a = std::max(most_of_a, ++running_of_a);
        }
        while (holding)
            std::this_thread::sleep_for(1ms);
        std::lock_guard lock(mutex);
        --running_of_a;
    });
    const auto push = [&](const char *group) {
        orv::model request;
        request.set("group", group);
        lane.push(request);
    };
    for (int i = 0; i < 20; ++i)
        push("a");
    push("");
    push("b");

    // Two of the held group run; the requests behind them run too.
    const auto settled = [&] {
        std::lock_guard lock(mutex);
        return others_done == 2 && running_of_a == 2;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!settled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(settled()) << others_done << " others done, " << running_of_a << " of a running";
    std::this_thread::sleep_for(50ms);
    holding = false;
    lane.close();
    lane.join();
    EXPECT_EQ(most_of_a, 2);
}

// Requests that block until released ("hung" ones: passes waiting out a
// silent amplifier) and requests that end at once ("live" ones).
class held_requests {
public:
    ~held_requests() { release(); }
    void run(orv::model &request) {
        if (request.equals("kind", "live")) {
            std::lock_guard lock(mutex_);
            live_done_.push_back(std::chrono::steady_clock::now());
            return;
        }
        std::unique_lock lock(mutex_);
        ++hung_running_;
        most_hung_of_[request.get_string_or("group", "")] =
            std::max(most_hung_of_[request.get_string_or("group", "")],
                     ++hung_of_[request.get_string_or("group", "")]);
        released_cv_.wait(lock, [this] { return released_; });
        --hung_running_;
        --hung_of_[request.get_string_or("group", "")];
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }
    std::size_t live_done() {
        std::lock_guard lock(mutex_);
        return live_done_.size();
    }
    int hung_running() {
        std::lock_guard lock(mutex_);
        return hung_running_;
    }
    int most_hung_of(const std::string &group) {
        std::lock_guard lock(mutex_);
        return most_hung_of_[group];
    }

private:
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    int hung_running_ = 0;
    std::map<std::string, int> hung_of_;
    std::map<std::string, int> most_hung_of_;
    std::vector<std::chrono::steady_clock::time_point> live_done_;
};

orv::model lane_request(const char *kind, const std::string &group = "") {
    orv::model request;
    request.set("kind", kind);
    if (!group.empty())
        request.set("group", group);
    return request;
}

template <typename Predicate> bool within(std::chrono::milliseconds limit, Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string group_of(const orv::model &request) {
    return request.get_string_or("group", "");
}

// Far more hung requests than the lane's capacity, queued before live ones:
// the live ones run once the hung ones have run past the doubt threshold,
// each hung one on a thread of its own.
TEST(request_lane_test, requests_in_doubt_hold_back_no_live_request) {
    held_requests held;
    orv::request_lane lane(orv::request_lane::limits{8, 64, 20ms, 10s});
    lane.start([&](orv::model &request) { held.run(request); });
    for (int i = 0; i < 40; ++i)
        lane.push(lane_request("hung"));
    for (int i = 0; i < 5; ++i)
        lane.push(lane_request("live"));
    // On a busy machine too: the threshold is 20 ms.
    EXPECT_TRUE(within(5s, [&] { return held.live_done() == 5; }))
        << held.live_done() << " of 5 live requests ran beside " << held.hung_running()
        << " hung ones";
    // Every hung request was taken before the live ones behind it; the last
    // taken may be a moment from its handler still.
    EXPECT_TRUE(within(5s, [&] { return held.hung_running() == 40; })) << held.hung_running();
    held.release();
    lane.close();
    lane.join();
}

// However many requests hang, the lane starts no more threads than its hard
// bound; the others run once threads come free.
TEST(request_lane_test, threads_stay_within_the_hard_bound) {
    held_requests held;
    orv::request_lane lane(orv::request_lane::limits{8, 48, 5ms, 10s});
    lane.start([&](orv::model &request) { held.run(request); });
    for (int i = 0; i < 100; ++i)
        lane.push(lane_request("hung"));
    EXPECT_TRUE(within(5s, [&] { return held.hung_running() == 48; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(held.hung_running(), 48);
    EXPECT_EQ(lane.most_threads(), 48u);
    lane.push(lane_request("live"));
    held.release();
    EXPECT_TRUE(within(5s, [&] { return held.live_done() == 1; }));
    lane.close();
    lane.join();
}

// A hung request that runs past the threshold stops counting against its
// group's limit only up to the group's bound: a group with a block or two
// that never answers lets the group's live requests through, and a group
// that hangs whole holds no more threads than its bound.
TEST(request_lane_test, a_groups_requests_in_doubt_count_up_to_its_bound) {
    held_requests held;
    orv::request_lane lane(orv::request_lane::limits{64, 256, 20ms, 10s}, group_of, 4, 10);
    lane.start([&](orv::model &request) { held.run(request); });
    for (int i = 0; i < 6; ++i)
        lane.push(lane_request("hung", "a"));
    lane.push(lane_request("live", "a"));
    for (int i = 0; i < 30; ++i)
        lane.push(lane_request("hung", "b"));
    EXPECT_TRUE(within(5s, [&] { return held.live_done() == 1; }))
        << "group a's live request waited behind its hung ones";
    EXPECT_TRUE(within(5s, [&] { return held.most_hung_of("b") == 10; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(held.most_hung_of("b"), 10) << "group b went past its bound";
    EXPECT_EQ(held.most_hung_of("a"), 6);
    held.release();
    lane.close();
    lane.join();
}

// A group whose bound is its limit (the retries of a silent server) runs one
// at a time however long each takes: the first decides for the others.
TEST(request_lane_test, a_group_bound_to_its_limit_waits_however_long_its_request_runs) {
    held_requests held;
    orv::request_lane lane(orv::request_lane::limits{16, 256, 20ms, 10s}, group_of, 1);
    lane.start([&](orv::model &request) { held.run(request); });
    for (int i = 0; i < 5; ++i)
        lane.push(lane_request("hung", "silent"));
    lane.push(lane_request("live"));
    EXPECT_TRUE(within(5s, [&] { return held.live_done() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(held.most_hung_of("silent"), 1);
    held.release();
    lane.close();
    lane.join();
}

// After a burst of hung requests, the threads the lane grew past its
// capacity for end once idle.
TEST(request_lane_test, threads_past_the_capacity_end_once_idle) {
    held_requests held;
    orv::request_lane lane(orv::request_lane::limits{4, 64, 10ms, 100ms});
    lane.start([&](orv::model &request) { held.run(request); });
    for (int i = 0; i < 30; ++i)
        lane.push(lane_request("hung"));
    EXPECT_TRUE(within(5s, [&] { return held.hung_running() == 30; }));
    EXPECT_GE(lane.threads(), 30u);
    held.release();
    EXPECT_TRUE(within(10s, [&] { return lane.threads() <= 4; }))
        << lane.threads() << " threads left";
    // The lane still serves what comes after.
    lane.push(lane_request("live"));
    EXPECT_TRUE(within(5s, [&] { return held.live_done() == 1; }));
    lane.close();
    lane.join();
}

// A lane the hung requests of a failed switch grew far past its capacity,
// then fed bursts of short requests as the monitoring's rounds feed it: the
// threads it no longer needs find no work and end, however often the bursts
// come, until it is back near its capacity.
TEST(request_lane_test, threads_past_the_capacity_end_while_bursts_keep_coming) {
    constexpr std::size_t capacity = 8;
    constexpr auto idle_end = 400ms;
    held_requests held;
    // Short requests never run for the doubt threshold, even on a busy machine.
    orv::request_lane lane(orv::request_lane::limits{capacity, 256, 300ms, idle_end});
    std::atomic<int> short_done{0};
    lane.start([&](orv::model &request) {
        if (request.equals("kind", "short")) {
            std::this_thread::sleep_for(1ms);
            ++short_done;
            return;
        }
        held.run(request);
    });
    for (int i = 0; i < 60; ++i)
        lane.push(lane_request("hung"));
    ASSERT_TRUE(within(10s, [&] { return held.hung_running() == 60; }));
    held.release();
    ASSERT_TRUE(within(10s, [&] { return held.hung_running() == 0; }));
    const std::size_t grown = lane.threads();
    EXPECT_GE(grown, 60u);

    // A burst of 40 every 50 ms, for twice the idle time and then until the
    // lane has settled (or long past what that should take).
    const auto fed_from = std::chrono::steady_clock::now();
    const auto settled = [&] {
        return std::chrono::steady_clock::now() - fed_from >= 2 * idle_end &&
               lane.threads() <= capacity + 2;
    };
    int bursts = 0;
    while (!settled() && std::chrono::steady_clock::now() - fed_from < 10s) {
        for (int i = 0; i < 40; ++i)
            lane.push(lane_request("short"));
        ++bursts;
        std::this_thread::sleep_for(50ms);
    }
    const auto fed_for = std::chrono::steady_clock::now() - fed_from;
    EXPECT_LE(lane.threads(), capacity + 2)
        << lane.threads() << " of " << grown << " threads left after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(fed_for).count() << " ms of "
        << bursts << " bursts";
    // Every burst was served meanwhile.
    EXPECT_TRUE(within(10s, [&] { return short_done == bursts * 40; }))
        << short_done << " of " << bursts * 40 << " short requests ran";
    lane.close();
    lane.join();
}

// A group at its limit whose running requests all started while nothing was
// queued: a request of the group pushed then waits for them to run past the
// doubt threshold, not for one of them to end.
TEST(request_lane_test, a_full_group_waits_only_for_the_doubt_of_its_running_requests) {
    held_requests held;
    orv::request_lane lane(orv::request_lane::limits{64, 256, 200ms, 10s}, group_of, 2, 10);
    lane.start([&](orv::model &request) { held.run(request); });
    lane.push(lane_request("hung", "a"));
    lane.push(lane_request("hung", "a"));
    ASSERT_TRUE(within(5s, [&] { return held.hung_running() == 2; }));
    // Whatever the lane's watcher made of the two, it has looked at an empty
    // queue and waits for nothing in particular.
    ASSERT_TRUE(within(5s, [&] { return lane.watcher_resting(); }))
        << "the watcher never came to rest with the group's two requests running";
    const auto pushed = std::chrono::steady_clock::now();
    lane.push(lane_request("live", "a"));
    // On a busy machine too: the threshold is 200 ms; the hung ones never end.
    const bool ran = within(8s, [&] { return held.live_done() == 1; });
    const auto waited = std::chrono::steady_clock::now() - pushed;
    EXPECT_TRUE(ran) << "the group's request still queued "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                     << " ms after it was pushed";
    EXPECT_EQ(held.hung_running(), 2);
    held.release();
    lane.close();
    lane.join();
}

} // namespace

namespace {

// A request that hears a reply every few milliseconds for `hearing`, then
// nothing more for `silent`: a pass whose amplifier answers, slowly, then
// falls silent. Counts the requests running at once and when each began.
struct replying_requests {
    replying_requests(std::chrono::milliseconds hearing_for, std::chrono::milliseconds then_silent)
        : hearing(hearing_for), silent(then_silent) {}

    const std::chrono::milliseconds hearing;
    const std::chrono::milliseconds silent;
    std::mutex mutex;
    int running = 0;
    int most_running = 0;
    std::vector<std::chrono::steady_clock::time_point> began, ended;

    void run(orv::model &) {
        {
            std::lock_guard lock(mutex);
            began.push_back(std::chrono::steady_clock::now());
            most_running = std::max(most_running, ++running);
        }
        const auto until = std::chrono::steady_clock::now() + hearing;
        while (std::chrono::steady_clock::now() < until) {
            orv::reply_heard();
            std::this_thread::sleep_for(2ms);
        }
        std::this_thread::sleep_for(silent);
        std::lock_guard lock(mutex);
        --running;
        ended.push_back(std::chrono::steady_clock::now());
    }
    std::size_t done() {
        std::lock_guard lock(mutex);
        return ended.size();
    }
};

// Requests that keep hearing replies run on within the capacity however
// long they take: a loaded machine stretches every live pass, and threads
// beyond the capacity would only wait for the same cores.
TEST(request_lane_test, requests_that_keep_hearing_replies_keep_the_lane_at_its_capacity) {
    replying_requests requests(1000ms, 0ms);
    orv::request_lane lane(orv::request_lane::limits{4, 64, 250ms, 10s});
    lane.start([&](orv::model &request) { requests.run(request); });
    for (int i = 0; i < 8; ++i)
        lane.push(lane_request("live"));
    EXPECT_TRUE(within(20s, [&] { return requests.done() == 8; }));
    EXPECT_EQ(requests.most_running, 4) << "requests that hear replies were taken for silent ones";
    EXPECT_EQ(lane.most_threads(), 4u);
    lane.close();
    lane.join();
}

// A request that heard replies and then falls silent is doubted from its
// last reply on: the request queued behind it gets a thread of its own then,
// long before the silent one ends.
TEST(request_lane_test, a_request_is_doubted_from_its_last_reply) {
    replying_requests requests(300ms, 3000ms);
    orv::request_lane lane(orv::request_lane::limits{1, 8, 100ms, 10s});
    lane.start([&](orv::model &request) { requests.run(request); });
    lane.push(lane_request("first"));
    ASSERT_TRUE(within(5s, [&] {
        std::lock_guard lock(requests.mutex);
        return requests.began.size() == 1;
    }));
    lane.push(lane_request("second"));
    ASSERT_TRUE(within(5s, [&] {
        std::lock_guard lock(requests.mutex);
        return requests.began.size() == 2;
    })) << "the request behind a silent one still waits";
    std::lock_guard lock(requests.mutex);
    EXPECT_GE(requests.began[1] - requests.began[0], 300ms)
        << "a request that still heard replies was doubted";
    EXPECT_TRUE(requests.ended.empty()) << "the second waited for the first to end";
}

} // namespace
