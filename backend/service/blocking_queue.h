#pragma once
// A closable FIFO handed between threads: the request queue, the transaction
// queue and every websocket client queue are one of these.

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
        ready_.notify_one();
    }

    void push(T&& item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        ready_.notify_one();
    }

    // Waits for an item. False once the queue is closed by quit(), even when
    // items are left; after quit_when_drained() the items already queued are
    // still handed out and false comes once the queue is empty.
    bool pop(T& out) {
        std::unique_lock lock(mutex_);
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
            ready_.wait(lock);
        }
    }

    // Closes the queue at once; the items left are dropped with the queue.
    void quit() {
        std::lock_guard lock(mutex_);
        quit_flag_ = true;
        ready_.notify_all();
    }

    // Closes the queue for waiting: what is queued now (and what is pushed
    // before the last item is taken) is still handed out, so nothing already
    // finished is lost at shutdown.
    void quit_when_drained() {
        std::lock_guard lock(mutex_);
        draining_ = true;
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
    mutable std::mutex mutex_;
    bool quit_flag_ = false;
    bool draining_ = false;
    std::deque<T> items_;
    std::condition_variable ready_;
};

} // namespace orv
