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
    void push(const T& item) {
        std::lock_guard lock(mutex_);
        items_.push_back(item);
        item_added();
    }

    void push(T&& item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        item_added();
    }

    // Waits for an item. False once the queue is closed by quit(), even when
    // items are left; after quit_when_drained() the items already queued are
    // still handed out and false comes once the queue is empty.
    bool pop(T& out) {
        std::unique_lock lock(mutex_);
        bool spun = false;
        for (;;) {
            if (quit_flag_)
                return false;
            if (!items_.empty()) {
                out = std::move(items_.front());
                items_.pop_front();
                return true;
            }
            if (draining_)
                return false;
            if (!spun) {
                spun = true;
                // Reset while the queue is locked and empty: any push from
                // now on raises it again.
                signalled_.store(false, std::memory_order_relaxed);
                lock.unlock();
                spin_for_item();
                lock.lock();
                continue;
            }
            ++waiting_;
            ready_.wait(lock);
            --waiting_;
        }
    }

    // Closes the queue at once; the items left are dropped with the queue.
    void quit() {
        std::lock_guard lock(mutex_);
        quit_flag_ = true;
        signalled_.store(true, std::memory_order_relaxed);
        ready_.notify_all();
    }

    // Closes the queue for waiting: what is queued now (and what is pushed
    // before the last item is taken) is still handed out, so nothing already
    // finished is lost at shutdown.
    void quit_when_drained() {
        std::lock_guard lock(mutex_);
        draining_ = true;
        signalled_.store(true, std::memory_order_relaxed);
        ready_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return quit_flag_ || draining_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    // A consumer that finds the queue empty looks again for a few
    // microseconds before it sleeps: under a steady stream of items (a burst
    // of requests) the next one usually arrives meanwhile, and waking a
    // sleeping thread costs far more than the look.
    static constexpr int spin_rounds = 4000;

    void item_added() {
        signalled_.store(true, std::memory_order_relaxed);
        if (waiting_ > 0)
            ready_.notify_one();
    }

    void spin_for_item() const {
        for (int i = 0; i < spin_rounds && !signalled_.load(std::memory_order_relaxed); ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }

    mutable std::mutex mutex_;
    int waiting_ = 0; // consumers asleep on ready_ (under mutex_)
    std::atomic<bool> signalled_{false}; // something was pushed or closed while spinning
    bool quit_flag_ = false;
    bool draining_ = false;
    std::deque<T> items_;
    std::condition_variable ready_;
};

} // namespace orv
