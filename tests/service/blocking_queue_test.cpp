// The closable queue between threads: FIFO order, both ways of closing, and
// many consumers woken by one close.
#include "backend/service/blocking_queue.h"
#include "backend/service/ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// Consumers that take ints until the queue closes, adding up what they took.
struct summing_consumers {
    summing_consumers(orv::blocking_queue<int> &queue, int count) {
        for (int c = 0; c < count; ++c)
            threads.emplace_back([this, &queue] {
                int item;
                while (queue.pop(item)) {
                    sum += item;
                    ++taken;
                }
            });
    }
    void join() {
        for (auto &thread : threads)
            thread.join();
    }

    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
};

// The block under the queue: growing while the items wrap around its end
// must keep their order.
TEST(RingBuffer, KeepsOrderThroughWrapAroundAndGrowth) {
    orv::ring_buffer<std::string> ring;
    std::deque<std::string> expected;
    int next = 0;
    // Bursts longer than what was taken before: every growth happens with
    // the head somewhere inside the block.
    for (int burst = 1; burst <= 60; ++burst) {
        for (int i = 0; i < burst; ++i) {
            const std::string item = "item " + std::to_string(next++) + std::string(20, 'x');
            ring.push_back(std::string(item));
            expected.push_back(item);
        }
        for (int i = 0; i < burst / 2 + 1 && !expected.empty(); ++i) {
            ASSERT_EQ(ring.front(), expected.front());
            ring.pop_front();
            expected.pop_front();
        }
        ASSERT_EQ(ring.size(), expected.size());
    }
    while (!expected.empty()) {
        ASSERT_EQ(ring.front(), expected.front());
        ring.pop_front();
        expected.pop_front();
    }
    EXPECT_TRUE(ring.empty());
}

TEST(BlockingQueue, OneConsumerSeesItemsInOrder) {
    orv::blocking_queue<int> queue;
    for (int i = 0; i < 5; ++i)
        queue.push(i);
    for (int i = 0; i < 5; ++i) {
        int item = -1;
        ASSERT_TRUE(queue.pop(item));
        EXPECT_EQ(item, i);
    }
}

TEST(BlockingQueue, ClosedQueueDropsWhatIsLeft) {
    orv::blocking_queue<std::string> queue;
    queue.push("a");
    queue.push("b");
    queue.quit();
    std::string item;
    EXPECT_FALSE(queue.pop(item));
    queue.push("after close");
    EXPECT_FALSE(queue.pop(item));
    EXPECT_TRUE(item.empty());
}

TEST(BlockingQueue, DrainingQueueHandsOutWhatWasQueuedThenEnds) {
    orv::blocking_queue<int> queue;
    queue.push(1);
    queue.push(2);
    queue.quit_when_drained();
    int item = 0;
    ASSERT_TRUE(queue.pop(item));
    EXPECT_EQ(item, 1);
    queue.push(3); // a late write-back while draining is still taken
    ASSERT_TRUE(queue.pop(item));
    EXPECT_EQ(item, 2);
    ASSERT_TRUE(queue.pop(item));
    EXPECT_EQ(item, 3);
    EXPECT_FALSE(queue.pop(item));
}

TEST(BlockingQueue, CloseWakesEveryWaitingConsumer) {
    orv::blocking_queue<int> queue;
    std::atomic<int> ended{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 5; ++i)
        consumers.emplace_back([&] {
            int item;
            while (queue.pop(item)) {
            }
            ++ended;
        });
    queue.push(7);
    queue.quit();
    for (auto &consumer : consumers)
        consumer.join();
    EXPECT_EQ(ended.load(), 5);
}

TEST(BlockingQueue, ConsumersThatFellAsleepAreWokenByLaterItems) {
    orv::blocking_queue<int> queue;
    std::vector<std::future<int>> consumers;
    for (int i = 0; i < 4; ++i)
        consumers.push_back(std::async(std::launch::async, [&queue] {
            int item = -1;
            return queue.pop(item) ? item : -1;
        }));
    // Whatever happens below, no consumer is left waiting at the end.
    struct closer {
        orv::blocking_queue<int> &queue;
        ~closer() { queue.quit(); }
    } close_at_end{queue};
    // Long enough for every consumer to stop looking and sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int sum = 0;
    for (int i = 1; i <= 4; ++i) {
        queue.push(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto &consumer : consumers) {
        ASSERT_EQ(consumer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        sum += consumer.get();
    }
    EXPECT_EQ(sum, 1 + 2 + 3 + 4);
}

TEST(BlockingQueue, ConcurrentProducersAndConsumersLoseNothing) {
    constexpr int producers = 4;
    constexpr int per_producer = 5000;
    orv::blocking_queue<int> queue;
    summing_consumers consumers(queue, 4);
    std::vector<std::thread> senders;
    for (int p = 0; p < producers; ++p)
        senders.emplace_back([&queue] {
            for (int i = 1; i <= per_producer; ++i)
                queue.push(i);
        });
    for (auto &sender : senders)
        sender.join();
    queue.quit_when_drained();
    consumers.join();
    EXPECT_EQ(consumers.taken.load(), producers * per_producer);
    EXPECT_EQ(consumers.sum.load(), long{producers} * per_producer * (per_producer + 1) / 2);
}

// Items that come at every pace, from back to back to far apart: consumers
// keep changing between looking, working and sleeping, and every item must
// still be taken (none waits for a wake-up that never comes).
TEST(BlockingQueue, ItemsAtAnyPaceAreAllTaken) {
    struct pace {
        const char *name;
        int items;
        std::chrono::microseconds pause_every_8;
    };
    const pace paces[] = {
        {"back to back", 20000, std::chrono::microseconds(0)},
        {"short gaps", 4000, std::chrono::microseconds(30)},
        {"consumers fall asleep between bursts", 400, std::chrono::microseconds(3000)},
    };
    for (const auto &p : paces) {
        SCOPED_TRACE(p.name);
        orv::blocking_queue<int> queue;
        summing_consumers consumers(queue, 8);
        for (int i = 1; i <= p.items; ++i) {
            queue.push(i);
            if (i % 8 == 0 && p.pause_every_8.count() > 0)
                std::this_thread::sleep_for(p.pause_every_8);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (consumers.taken < p.items && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(consumers.taken.load(), p.items);
        queue.quit();
        consumers.join();
        EXPECT_EQ(consumers.sum.load(), long{p.items} * (p.items + 1) / 2);
    }
}

} // namespace
