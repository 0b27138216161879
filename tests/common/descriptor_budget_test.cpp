// The places device sockets take within the open-file limit: handed out in
// the order asked, a wait bounded and said once a shortage, connections kept
// to their share, and the open-file limit raised to what the session allows.
#include "common/descriptor_budget.h"
#include "common/open_file_limit.h"
#include "tests/model/log_capture.h"
#include "tests/support/occurrences.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tovo_test::occurrences;
using clock = std::chrono::steady_clock;

// Waits (bounded) until `count` takers are in line.
void wait_until_in_line(const descriptor_budget &budget, std::size_t count) {
    const auto end = clock::now() + 20s;
    while (budget.waiting() < count && clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(budget.waiting(), count) << "takers in line";
}

TEST(DescriptorBudget, AnUnsizedBudgetNeverWaits) {
    descriptor_budget budget;
    std::vector<descriptor_budget::place> held;
    for (int n = 0; n < 5000; ++n) {
        held.push_back(budget.take(0ms));
        ASSERT_TRUE(held.back());
    }
    EXPECT_EQ(budget.in_use(), 5000u);
    held.clear();
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DescriptorBudget, PlacesGoToTheWaitersInTheOrderTheyAsked) {
    descriptor_budget budget;
    budget.size(1, 1, "test limit");
    descriptor_budget::place first = budget.take(0ms);
    ASSERT_TRUE(first);
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int n = 0; n < 4; ++n) {
        waiters.emplace_back([&, n] {
            descriptor_budget::place mine = budget.take(20s);
            EXPECT_TRUE(mine);
            std::lock_guard lock(order_mutex);
            order.push_back(n);
        });
        // Each in line before the next asks.
        wait_until_in_line(budget, n + 1);
    }
    // A newcomer finds the line and does not pass it.
    EXPECT_FALSE(budget.take(0ms));
    first.give_back();
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.peak_in_use(), 1u);
}

TEST(DescriptorBudget, AWaitPastItsBoundGetsNoPlaceAndIsSaidOnceAShortage) {
    tovo_test::log_capture log;
    // Over as soon as nobody waits.
    descriptor_budget budget{0ms};
    budget.size(2, 2, "open-file limit 99");
    std::optional<descriptor_budget::place> a{budget.take(0ms)};
    std::optional<descriptor_budget::place> b{budget.take(0ms)};
    ASSERT_TRUE(*a && *b);
    const auto asked = clock::now();
    EXPECT_FALSE(budget.take(100ms));
    EXPECT_GE(clock::now() - asked, 100ms);
    EXPECT_FALSE(budget.take(10ms));
    EXPECT_EQ(budget.given_up(), 2u);
    a.reset();
    b.reset();
    EXPECT_EQ(budget.in_use(), 0u);
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "all 2 places for device sockets are taken (open-file limit 99)"),
              1u)
        << text;
    EXPECT_EQ(occurrences(text, "ms for a place and was not opened"), 1u) << text;
    EXPECT_EQ(occurrences(text, "shortage of places for device sockets is over"), 1u) << text;
    EXPECT_NE(text.find("2 device sockets waited for one"), std::string::npos) << text;
    EXPECT_NE(text.find("2 gave up"), std::string::npos) << text;

    // A later shortage is said again.
    a.emplace(budget.take(0ms));
    b.emplace(budget.take(0ms));
    EXPECT_FALSE(budget.take(10ms));
    EXPECT_EQ(occurrences(log.text(), "all 2 places for device sockets are taken"), 2u);
}

// Rounds a second apart make one shortage while sockets keep waiting.
TEST(DescriptorBudget, AShortageLastsUntilNobodyHasWaitedForAWhile) {
    tovo_test::log_capture log;
    descriptor_budget budget{1s};
    budget.size(1, 1, "test limit");
    for (int round = 0; round < 3; ++round) {
        descriptor_budget::place a = budget.take(0ms);
        EXPECT_FALSE(budget.take(1ms));
    }
    EXPECT_EQ(occurrences(log.text(), "places for device sockets are taken"), 1u);
    EXPECT_EQ(occurrences(log.text(), "is over"), 0u);
    std::this_thread::sleep_for(1100ms);
    budget.take(0ms).give_back();
    EXPECT_EQ(occurrences(log.text(), "is over"), 1u) << log.text();
}

TEST(DescriptorBudget, ConnectionsKeepToTheirShareAndLeaveTheRestToExchanges) {
    tovo_test::log_capture log;
    descriptor_budget budget;
    budget.size(4, 2, "test limit");
    std::vector<descriptor_budget::place> connections;
    connections.push_back(budget.take_for_connection(0ms));
    connections.push_back(budget.take_for_connection(0ms));
    ASSERT_TRUE(connections[0] && connections[1]);
    // Past its share a connection is refused at once, not after the wait.
    const auto asked = clock::now();
    EXPECT_FALSE(budget.take_for_connection(10s));
    EXPECT_LT(clock::now() - asked, 5s);
    EXPECT_EQ(occurrences(log.text(), "connections that stay open hold all 2 places"), 1u);
    EXPECT_FALSE(budget.take_for_connection(0ms));
    EXPECT_EQ(occurrences(log.text(), "connections that stay open hold all 2 places"), 1u);
    descriptor_budget::place exchange_a = budget.take(0ms);
    descriptor_budget::place exchange_b = budget.take(0ms);
    EXPECT_TRUE(exchange_a && exchange_b);
    // One connection closed: another may open.
    connections.pop_back();
    exchange_b.give_back();
    EXPECT_TRUE(budget.take_for_connection(0ms));
}

TEST(DescriptorBudget, APlaceMovedIsGivenBackOnce) {
    descriptor_budget budget;
    budget.size(1, 1, "test limit");
    descriptor_budget::place a = budget.take(0ms);
    descriptor_budget::place b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    a = std::move(b);
    b.give_back();
    EXPECT_EQ(budget.in_use(), 1u);
    a.give_back();
    a.give_back();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_TRUE(budget.take(0ms));
}

// Run in a child: the test process keeps its own limit.
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit session{1024, 4096};
        if (::setrlimit(RLIMIT_NOFILE, &session) != 0)
            ::_exit(2);
        const open_file_limit limit = raise_open_file_limit();
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        const bool raised = limit.error == 0 && limit.soft_before == 1024 && limit.soft == 4096 &&
                            limit.hard == 4096 && now.rlim_cur == 4096;
        // Already at its hard limit: nothing to raise, no error.
        const open_file_limit again = raise_open_file_limit();
        const bool unchanged = again.error == 0 && again.soft_before == 4096 && again.soft == 4096;
        ::_exit(raised && unchanged && open_descriptor_count() >= 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
