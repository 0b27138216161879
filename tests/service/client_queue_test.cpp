// A page's queue of texts: bounded, and closed for good once it overflows.
#include "backend/service/client_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using orv::client_queue;

TEST(ClientQueue, OverflowClosesTheQueueAndDropsWhatItHeld) {
    struct bound_case {
        const char *what;
        std::size_t text_size;
        std::size_t fitting; // texts taken before the one that overflows
    };
    const bound_case cases[] = {
        {"count", 1, client_queue::max_texts},
        {"bytes", 1u << 20, client_queue::max_bytes >> 20},
    };
    for (const auto &c : cases) {
        client_queue queue;
        const std::string text(c.text_size, 't');
        for (std::size_t i = 0; i < c.fitting; ++i)
            ASSERT_TRUE(queue.push(text)) << c.what << " " << i;
        EXPECT_FALSE(queue.overflowed()) << c.what;
        EXPECT_FALSE(queue.push(text)) << c.what;
        EXPECT_TRUE(queue.overflowed()) << c.what;
        EXPECT_EQ(queue.size(), 0u) << c.what;
        std::string out;
        EXPECT_FALSE(queue.pop(out)) << c.what;
        EXPECT_FALSE(queue.push("later")) << c.what;
    }
}

TEST(ClientQueue, DrainingHandsOutWhatIsQueuedQuittingDoesNot) {
    client_queue draining;
    draining.push("a");
    draining.push("shutting_down");
    draining.quit_when_drained();
    EXPECT_FALSE(draining.push("late"));
    EXPECT_FALSE(draining.overflowed());
    std::string out;
    ASSERT_TRUE(draining.pop(out));
    EXPECT_EQ(out, "a");
    ASSERT_TRUE(draining.pop(out));
    EXPECT_EQ(out, "shutting_down");
    EXPECT_FALSE(draining.pop(out));

    client_queue quitting;
    quitting.push("a");
    quitting.quit();
    EXPECT_FALSE(quitting.pop(out));
}

TEST(ClientQueue, AWaitingSenderWakesForATextAndForTheClose) {
    client_queue queue;
    std::string first;
    std::atomic<bool> took_first{false};
    bool second = true;
    std::thread sender([&] {
        queue.pop(first);
        took_first = true;
        std::string ignored;
        second = queue.pop(ignored);
    });
    queue.push("hello");
    while (!took_first)
        std::this_thread::yield();
    queue.quit();
    sender.join();
    EXPECT_EQ(first, "hello");
    EXPECT_FALSE(second);
}

// Every row a monitoring pass writes asks the pages to read the tables again:
// over 1,500 frames, thousands of times. A page that reads slowly holds one
// such request at a time, so it is not dropped; and even a page that keeps
// up gets one at most every look_again_interval.
TEST(ClientQueue, ARequestToReadAgainIsHeldOnceAndPaced) {
    using clock = std::chrono::steady_clock;
    client_queue queue;
    const std::string again = client_queue::look_again_text;
    for (int row = 0; row < 7500; ++row) {
        ASSERT_TRUE(queue.push(again)) << row;
        if (row == 10) {
            ASSERT_TRUE(queue.push("event"));
        }
    }
    EXPECT_FALSE(queue.overflowed());
    EXPECT_EQ(queue.size(), 2u);
    std::string out;
    const clock::time_point first_asked = clock::now();
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, again);
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, "event");

    // The next one, behind which a text waits, goes out one interval after
    // the first, and the text after it; copies pushed meanwhile join it.
    ASSERT_TRUE(queue.push(again));
    ASSERT_TRUE(queue.push("after"));
    std::thread rows([&] {
        for (int row = 0; row < 1000; ++row)
            queue.push(again);
    });
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, again);
    EXPECT_GE(clock::now() - first_asked, client_queue::look_again_interval);
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, "after");
    rows.join();
    EXPECT_LE(queue.size(), 1u);

    // A page that is closing gets what waits at once.
    client_queue closing;
    closing.push(again);
    closing.pop(out);
    closing.push(again);
    closing.quit_when_drained();
    const clock::time_point asked = clock::now();
    ASSERT_TRUE(closing.pop(out));
    EXPECT_EQ(out, again);
    EXPECT_LT(clock::now() - asked, client_queue::look_again_interval);
}

// Every change of the project is announced; a page that keeps up hears each,
// one that falls behind finds one word waiting for all of them. A save's
// word in between is heard in its place, and the change after it last.
TEST(ClientQueue, AProjectChangeWaitsOnceAtMost) {
    client_queue queue;
    const std::string changed = "project_dirty";
    std::string out;
    for (int change = 0; change < 3; ++change) {
        ASSERT_TRUE(queue.push(changed)) << change;
        ASSERT_TRUE(queue.pop(out)) << change;
        EXPECT_EQ(out, changed) << change;
    }
    struct case_of_pushes {
        const char *what;
        std::vector<std::string> pushed;
        std::vector<std::string> heard;
    };
    const case_of_pushes cases[] = {
        {"changes behind one another", {changed, changed, changed}, {changed}},
        {"changes around a text",
         {changed, "sigupdate", changed, "x"},
         {changed, "sigupdate", "x"}},
        {"a change after the save",
         {changed, "project_up_to_date", changed},
         {"project_up_to_date", changed}},
        {"a save after the change",
         {changed, changed, "project_up_to_date"},
         {changed, "project_up_to_date"}},
    };
    for (const auto &c : cases) {
        client_queue page;
        for (const auto &text : c.pushed)
            ASSERT_TRUE(page.push(text)) << c.what;
        std::vector<std::string> heard;
        while (page.size() > 0 && page.pop(out))
            heard.push_back(out);
        EXPECT_EQ(heard, c.heard) << c.what;
    }
}

// A page that follows every frame hears of each row a pass writes: once it
// has fallen behind, events messages that wait side by side in its queue
// become one, in their order, so the pass costs the queue bytes rather than
// texts.
TEST(ClientQueue, EventsMessagesThatWaitSideBySideBecomeOne) {
    const auto events = [](const std::string &inside) {
        return std::string(client_queue::events_head) + inside +
               std::string(client_queue::events_tail);
    };
    client_queue queue;
    // Behind, but for the join of messages side by side, not yet.
    for (std::size_t n = 0; n + 1 < client_queue::join_backlog; ++n)
        ASSERT_TRUE(queue.push(events("{\"before\":" + std::to_string(n) + "}")));
    ASSERT_TRUE(queue.push("sigupdate"));
    EXPECT_EQ(queue.size(), client_queue::join_backlog);
    std::string out;
    for (std::size_t n = 0; n < client_queue::join_backlog; ++n)
        ASSERT_TRUE(queue.pop(out));
    for (std::size_t n = 0; n < client_queue::join_backlog; ++n)
        ASSERT_TRUE(queue.push("text " + std::to_string(n)));
    std::string expected;
    for (int row = 1; row <= 7500; ++row) {
        const std::string event = "{\"path\":{\"id\":\"" + std::to_string(row) + "\"}}";
        ASSERT_TRUE(queue.push(events(event))) << row;
        expected += (row > 1 ? "," : "") + event;
    }
    ASSERT_TRUE(queue.push("project_dirty"));
    ASSERT_TRUE(queue.push(events("{\"after\":1}")));
    ASSERT_TRUE(queue.push(events("{\"after\":2}")));
    EXPECT_FALSE(queue.overflowed());
    ASSERT_EQ(queue.size(), client_queue::join_backlog + 3);
    for (std::size_t n = 0; n < client_queue::join_backlog; ++n)
        ASSERT_TRUE(queue.pop(out));
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, events(expected));
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, "project_dirty");
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, events("{\"after\":1},{\"after\":2}"));

    // A page that keeps up gets each message as it was sent; other texts
    // and empty lists are never joined.
    ASSERT_TRUE(queue.push(events("{\"next\":1}")));
    ASSERT_TRUE(queue.push(events("{\"next\":2}")));
    ASSERT_TRUE(queue.push(events("")));
    ASSERT_TRUE(queue.push("application/json{\"other\":1}"));
    EXPECT_EQ(queue.size(), 4u);
}

} // namespace
