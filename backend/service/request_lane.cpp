#include "backend/service/request_lane.h"

#include "common/logger.h"

#include <system_error>
#include <utility>

namespace orv {

request_lane::~request_lane() {
    close();
    join();
}

void request_lane::start(runner run) {
    std::lock_guard lock(mutex_);
    if (closed_ || run_)
        return;
    run_ = std::move(run);
    add_thread_if_needed();
    if (threads_.empty())
        threads_.emplace_back([this] { serve(); }); // one is ready before the first request
}

void request_lane::push(model request) {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        queued_.push_back(std::move(request));
        add_thread_if_needed();
    }
    ready_.notify_one();
}

std::size_t request_lane::backlog() const {
    std::lock_guard lock(mutex_);
    return queued_.size();
}

void request_lane::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queued_.clear();
    }
    ready_.notify_all();
}

void request_lane::join() {
    std::vector<std::thread> threads;
    {
        // Closed: no thread starts any more.
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread &thread : threads)
        if (thread.joinable())
            thread.join();
}

void request_lane::add_thread_if_needed() {
    if (!run_ || closed_ || queued_.size() <= free_threads_ || threads_.size() >= max_threads_)
        return;
    try {
        threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error &e) {
        // The threads there are still take the request, only later.
        log_message(std::string("request lane: no further thread: ") + e.what());
    }
}

void request_lane::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++free_threads_;
        ready_.wait(lock, [this] { return closed_ || !queued_.empty(); });
        --free_threads_;
        if (closed_)
            return;
        model request = std::move(queued_.front());
        queued_.pop_front();
        lock.unlock();
        run_(request);
        lock.lock();
    }
}

} // namespace orv
