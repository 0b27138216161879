#include "backend/service/request_lane.h"

#include "common/logger.h"

#include <algorithm>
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
        std::string group = group_of_ ? group_of_(request) : std::string();
        if (group.empty())
            ++ungrouped_queued_;
        else
            ++groups_[group].queued;
        queued_.push_back({std::move(request), std::move(group)});
        add_thread_if_needed();
    }
    ready_.notify_one();
}

void request_lane::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queued_.clear();
        groups_.clear();
        ungrouped_queued_ = 0;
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

std::size_t request_lane::runnable() const {
    std::size_t count = ungrouped_queued_;
    for (const auto &[group, counted] : groups_)
        if (counted.running < group_limit_)
            count += std::min(counted.queued, group_limit_ - counted.running);
    return count;
}

void request_lane::add_thread_if_needed() {
    if (!run_ || closed_ || runnable() <= free_threads_ || threads_.size() >= max_threads_)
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
        ready_.wait(lock, [this] { return closed_ || runnable() > 0; });
        --free_threads_;
        if (closed_)
            return;
        // The first request that may run: one of a group at its limit waits
        // for a request of its group to end.
        const auto next = std::find_if(queued_.begin(), queued_.end(), [&](const auto &q) {
            return q.group.empty() || groups_[q.group].running < group_limit_;
        });
        model request = std::move(next->request);
        const std::string group = std::move(next->group);
        queued_.erase(next);
        if (group.empty()) {
            --ungrouped_queued_;
        } else {
            --groups_[group].queued;
            ++groups_[group].running;
        }
        lock.unlock();
        run_(request);
        lock.lock();
        if (group.empty() || closed_)
            continue;
        // A request of the group waiting for this one's end is taken by
        // this thread, which looks at the queue again now.
        group_count &counted = groups_[group];
        --counted.running;
        if (counted.queued == 0 && counted.running == 0)
            groups_.erase(group);
    }
}

} // namespace orv
