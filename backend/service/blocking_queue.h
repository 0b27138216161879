#pragma once
// A closable FIFO handed between threads: the request queue, the transaction
// queue and the pipeline's other hand-overs are one of these.
//
// Waking a sleeping thread is what costs here (a system call for the waker, a
// scheduling round for the sleeper), far more than handing an item over. So
// a consumer that finds the queue empty keeps looking for a moment before it
// sleeps, a producer wakes a sleeper only when nobody is looking and no
// wake-up is already on its way, and the consumers share a backlog out among
// themselves: under a steady stream of items the producer makes no system
// call at all.
//
// Why no item is ever left with every consumer asleep:
//  - Every decision to skip a wake-up is taken under mutex_, and every
//    consumer checks items_ under mutex_ before it sleeps (the wait gives the
//    mutex up only once the thread is asleep).
//  - A producer skips the wake-up when a consumer is looking (spinners_ > 0).
//    A looker leaves that count before it takes mutex_ to check once more, so
//    the producer either reads the count after that check (the mutex orders
//    them: it then sees the looker gone, or the looker already asleep and
//    counted in waiting_) or before it (the looker's check then finds the
//    item). Either way someone looks at the queue after the push.
//  - A producer also skips it when a wake-up is already on its way to a
//    sleeper (wakes_pending_): that sleeper looks at the queue when it wakes.
//  - A consumer that takes an item and leaves more behind wakes another, so
//    a backlog never waits on a single thread.
#include "backend/service/ring_buffer.h"
#include "common/brief_spin.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace orv {

template <typename T> class blocking_queue {
public:
    // Items pushed after the queue was closed stay in it and are never taken.
    void push(const T &item) { add(T(item)); }
    void push(T &&item) { add(std::move(item)); }

    // Waits for an item. False once the queue is closed by quit(), even when
    // items are left; after quit_when_drained() the items already queued are
    // still handed out and false comes once the queue is empty.
    bool pop(T &out) {
        std::unique_lock lock(mutex_, std::defer_lock);
        bool looked = false;
        for (;;) {
            if (!lock.owns_lock()) {
                const bool may_look =
                    spinners_.fetch_add(1, std::memory_order_relaxed) < max_spinners;
                if (may_look)
                    look_for_item(lock);
                const bool last_looker = spinners_.fetch_sub(1, std::memory_order_relaxed) == 1;
                looked = may_look && last_looker;
                if (!lock.owns_lock())
                    lock.lock();
            }
            if (quit_flag_)
                return false;
            if (!items_.empty()) {
                out = std::move(items_.front());
                items_.pop_front();
                available_.store(items_.size(), std::memory_order_relaxed);
                // Items left: another consumer takes the next one. None left,
                // and this thread was the last one looking: another consumer
                // looks in its place, so that the next push finds a looker.
                const bool wake = (!items_.empty() || looked) && wake_one_due();
                lock.unlock();
                if (wake)
                    ready_.notify_one();
                return true;
            }
            if (draining_)
                return false;
            ++waiting_;
            ready_.wait(lock);
            --waiting_;
            if (wakes_pending_ > 0)
                --wakes_pending_;
            looked = false;
            // Woken for an item: take it at once. Otherwise look again.
            if (items_.empty() && !quit_flag_ && !draining_)
                lock.unlock();
        }
    }

    // Closes the queue at once; the items left are dropped with the queue.
    void quit() {
        std::lock_guard lock(mutex_);
        quit_flag_ = true;
        closing_.store(true, std::memory_order_relaxed);
        ready_.notify_all();
    }

    // Closes the queue for waiting: what is queued now (and what is pushed
    // before the last item is taken) is still handed out, so nothing already
    // finished is lost at shutdown.
    void quit_when_drained() {
        std::lock_guard lock(mutex_);
        draining_ = true;
        closing_.store(true, std::memory_order_relaxed);
        ready_.notify_all();
    }

    // A lock-free glance: true when nothing was queued a moment ago.
    bool looks_empty() const { return available_.load(std::memory_order_relaxed) == 0; }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    // A consumer that finds the queue empty keeps looking this long before
    // it sleeps: under a steady stream of items the next one usually arrives
    // meanwhile. (Service benchmark on this machine: without the look both
    // the service and two bare chained queues run at about a third of their
    // speed; 20 us did better than 5 us or a mere glance.)
    static constexpr std::chrono::microseconds look_time{20};
    // At most this many consumers look at once; the others sleep at once.
    static constexpr int max_spinners = 1;

    void add(T &&item) {
        std::unique_lock lock(mutex_);
        items_.push_back(std::move(item));
        available_.store(items_.size(), std::memory_order_relaxed);
        // A consumer still looking takes it (it checks again under the lock
        // before it sleeps), and so does one already being woken: it looks
        // before it sleeps again. Skipping the wake-up then loses nothing.
        const bool wake =
            spinners_.load(std::memory_order_relaxed) == 0 && wakes_pending_ == 0 && wake_one_due();
        lock.unlock();
        if (wake)
            ready_.notify_one();
    }

    // Under mutex_: true (and counted) when a sleeper is not yet being woken.
    // Every sleeper that wakes takes one count off, so the count never
    // exceeds the sleepers and a sleeper is never left without a wake-up
    // that it needs.
    bool wake_one_due() {
        if (waiting_ <= wakes_pending_)
            return false;
        ++wakes_pending_;
        return true;
    }

    // Looks for an item without the lock for up to look_time; returns with
    // the lock held when one may be there (or the queue is closing), without
    // it when the time is up.
    void look_for_item(std::unique_lock<std::mutex> &lock) {
        spin_until(
            [&] {
                if (nothing_to_take() || !lock.try_lock())
                    return false;
                if (!items_.empty() || quit_flag_ || draining_)
                    return true;
                lock.unlock();
                return false;
            },
            look_time);
    }

    bool nothing_to_take() const {
        return available_.load(std::memory_order_relaxed) == 0 &&
               !closing_.load(std::memory_order_relaxed);
    }

    mutable std::mutex mutex_;
    bool quit_flag_ = false;
    bool draining_ = false;
    ring_buffer<T> items_;
    std::condition_variable ready_;
    int waiting_ = 0;       // consumers asleep on ready_ (under mutex_)
    int wakes_pending_ = 0; // of those, how many a notify_one is on its way to
    // Mirrors of the state above for the lock-free look of a spinning consumer,
    // on a cache line of their own: the looker reads them all the time, and
    // should not pull away the line the producer needs for the lock.
    alignas(64) std::atomic<std::size_t> available_{0};
    std::atomic<bool> closing_{false};
    std::atomic<int> spinners_{0}; // consumers looking without the lock
};

} // namespace orv
