#include "backend/service/delayed_requeue.h"

namespace orv {

void delayed_requeue::hold(model request) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return;
        if (!thread_.joinable())
            thread_ = shortage_.start([this] { run(); });
        if (thread_.joinable()) {
            held_.emplace_back(clock::now() + pause_, std::move(request));
            if (held_.size() == 1)
                changed_.notify_one(); // the thread sleeps without a deadline
            return;
        }
    }
    // No thread to wait out the pause on: the request goes back at once, as
    // it did before there was a pause, rather than waiting for nobody.
    target_(std::move(request));
}

delayed_requeue::~delayed_requeue() {
    close();
    // No new thread can start once closed.
    if (thread_.joinable())
        thread_.join();
}

void delayed_requeue::close() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        held_.clear();
    }
    changed_.notify_one();
}

void delayed_requeue::run() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        if (held_.empty()) {
            changed_.wait(lock);
            continue;
        }
        if (clock::now() < held_.front().first) {
            changed_.wait_until(lock, held_.front().first);
            continue;
        }
        model due = std::move(held_.front().second);
        held_.pop_front();
        // Handed over without the lock: a push may wake or start a thread, and
        // hold() must not wait for that.
        lock.unlock();
        target_(std::move(due));
        lock.lock();
    }
}

} // namespace orv
