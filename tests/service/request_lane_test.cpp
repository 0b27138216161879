// A request lane's groups: the requests of one group (the amplifiers behind
// one Tesira server) run a few at a time, and while they wait for their turn
// they neither hold a thread nor the requests queued behind them.
#include "backend/service/request_lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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

} // namespace
