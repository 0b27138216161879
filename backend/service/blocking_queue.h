#pragma once
// A closable FIFO handed between threads: the request queue, the transaction
// queue and every websocket client queue are one of these.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace orv {

template <typename T> class blocking_queue {
public:
    // Items pushed after the queue was closed stay in it and are never taken.
    void push(const T &item) {
        std::lock_guard lock(mutex_);
        items_.push_back(item);
        item_added();
    }

    void push(T &&item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        item_added();
    }

    // Waits for an item. False once the queue is closed by quit(), even when
    // items are left; after quit_when_drained() the items already queued are
    // still handed out and false comes once the queue is empty.
    bool pop(T &out) {
        std::unique_lock lock(mutex_, std::defer_lock);
        if (spinners_.fetch_add(1, std::memory_order_relaxed) < max_spinners) {
            look_for_item(lock);
        }
        spinners_.fetch_sub(1, std::memory_order_relaxed);
        if (!lock.owns_lock())
            lock.lock();
        for (;;) {
            if (quit_flag_)
                return false;
            if (!items_.empty()) {
                out = std::move(items_.front());
                items_.pop_front();
                available_.store(items_.size(), std::memory_order_relaxed);
                // A backlog is shared out by the consumers themselves, so the
                // producer does not pay for every wake-up.
                if (!items_.empty() && waiting_ > 0)
                    ready_.notify_one();
                return true;
            }
            if (draining_)
                return false;
            ++waiting_;
            ready_.wait(lock);
            --waiting_;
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

    bool closed() const {
        std::lock_guard lock(mutex_);
        return quit_flag_ || draining_;
    }

    // A lock-free glance: true when nothing was queued a moment ago.
    bool looks_empty() const { return available_.load(std::memory_order_relaxed) == 0; }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    // A consumer that finds the queue empty keeps looking for a few tens of
    // microseconds before it sleeps: under a steady stream of items (a burst
    // of requests) the next one usually arrives meanwhile, and waking a
    // sleeping thread costs far more than the look. Idle threads spend this
    // once per item, then sleep until a push wakes them.
    static constexpr int spin_rounds = 2000;
    // At most this many consumers look at once; the others sleep at once.
    static constexpr int max_spinners = 2;

    void item_added() {
        available_.store(items_.size(), std::memory_order_relaxed);
        // A consumer still looking takes it; it checks again under the lock
        // before it sleeps, so skipping the wake-up loses nothing.
        if (waiting_ > 0 && spinners_.load(std::memory_order_relaxed) == 0)
            ready_.notify_one();
    }

    // Looks for an item without the lock for up to spin_rounds; returns with
    // the lock held when one may be there (or the queue is closing), without
    // it when the time is up.
    void look_for_item(std::unique_lock<std::mutex> &lock) {
        for (int budget = spin_rounds; budget > 0; --budget) {
            if (!nothing_to_take()) {
                if (lock.try_lock()) {
                    if (!items_.empty() || quit_flag_ || draining_)
                        return;
                    lock.unlock();
                }
            }
            relax();
        }
    }

    bool nothing_to_take() const {
        return available_.load(std::memory_order_relaxed) == 0 &&
               !closing_.load(std::memory_order_relaxed);
    }

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    mutable std::mutex mutex_;
    bool quit_flag_ = false;
    bool draining_ = false;
    std::deque<T> items_;
    std::condition_variable ready_;
    int waiting_ = 0; // consumers asleep on ready_ (under mutex_)
    // Mirrors of the state above for the lock-free look of a spinning consumer.
    std::atomic<std::size_t> available_{0};
    std::atomic<bool> closing_{false};
    std::atomic<int> spinners_{0}; // consumers looking without the lock
};

} // namespace orv
