#include "backend/service/request_lane.h"

#include "common/logger.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace orv {

request_lane::request_lane(limits bounds, grouping group_of, std::size_t group_limit,
                           std::size_t group_bound)
    : limits_(bounds), group_of_(std::move(group_of)), group_limit_(group_limit),
      group_bound_(std::max(group_limit, group_bound)),
      shortage_("Request lane of " + std::to_string(bounds.capacity) + " (at most " +
                    std::to_string(bounds.hard_bound) + ") threads",
                "its requests wait for the threads it has, and it tries again at the next "
                "request") {}

request_lane::~request_lane() {
    close();
    join();
}

void request_lane::start(runner run) {
    std::lock_guard lock(mutex_);
    if (closed_ || run_)
        return;
    run_ = std::move(run);
    // Only a request that runs past doubt_after lets the lane grow past its
    // capacity, and only time tells that.
    watcher_owed_ = limits_.doubt_after.count() > 0;
    add_threads_if_needed();
    // One is ready before the first request.
    if (threads_.empty())
        start_thread();
}

void request_lane::push(model request) {
    bool waits = false;
    bool only_extra_free = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        std::string group = group_of_ ? group_of_(request) : std::string();
        if (group.empty())
            ++ungrouped_queued_;
        else
            ++groups_[group].queued;
        if (urgent_ && urgent_(request))
            queued_.push_front({std::move(request), std::move(group)});
        else
            queued_.push_back({std::move(request), std::move(group)});
        add_threads_if_needed();
        waits = runnable() > free_threads_ + starting_threads_;
        only_extra_free = free_threads_ == free_extra_threads_ && free_extra_threads_ > 0;
    }
    if (only_extra_free)
        extra_ready_.notify_one();
    else
        ready_.notify_one();
    if (waits)
        watch_wake_.notify_one();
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
    extra_ready_.notify_all();
    watch_wake_.notify_all();
}

void request_lane::join() {
    if (watcher_.joinable())
        watcher_.join();
    std::map<std::uint64_t, std::thread> threads;
    {
        // Closed: no thread starts any more.
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
        ended_.clear();
    }
    for (auto &[key, thread] : threads)
        if (thread.joinable())
            thread.join();
}

std::size_t request_lane::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - ended_.size();
}

std::size_t request_lane::most_threads() const {
    std::lock_guard lock(mutex_);
    return most_threads_;
}

std::size_t request_lane::group_room(const group_count &group, clock::time_point now) const {
    const std::size_t running = group.running_since.size();
    const std::size_t counted = counted_among(group.running_since, now);
    if (running >= group_bound_ || counted >= group_limit_)
        return 0;
    return std::min(group_limit_ - counted, group_bound_ - running);
}

std::size_t request_lane::runnable() const {
    std::size_t count = ungrouped_queued_;
    const auto now = clock::now();
    for (const auto &[group, counted] : groups_)
        if (counted.queued > 0)
            count += std::min(counted.queued, group_room(counted, now));
    return count;
}

std::size_t request_lane::counted_among(const std::multiset<clock::time_point> &running_since,
                                        clock::time_point now) const {
    if (limits_.doubt_after.count() <= 0)
        return running_since.size();
    return static_cast<std::size_t>(
        std::distance(running_since.upper_bound(now - limits_.doubt_after), running_since.end()));
}

void request_lane::add_threads_if_needed() {
    if (!run_ || closed_)
        return;
    if (watcher_owed_) {
        watcher_ = shortage_.start([this] { watch(); });
        watcher_owed_ = !watcher_.joinable();
    }
    const auto live = [this] { return threads_.size() - ended_.size(); };
    if (runnable() <= free_threads_ + starting_threads_ || live() >= limits_.hard_bound)
        return;
    const std::size_t counted = counted_among(running_since_, clock::now());
    while (runnable() > free_threads_ + starting_threads_ && live() < limits_.hard_bound &&
           free_threads_ + starting_threads_ + counted < limits_.capacity) {
        if (!start_thread())
            return; // the threads there are take the request, only later
    }
}

bool request_lane::start_thread() {
    const std::uint64_t key = next_key_;
    std::thread thread = shortage_.start([this, key] { serve(key); });
    if (!thread.joinable())
        return false;
    threads_.emplace(key, std::move(thread));
    ++next_key_;
    ++starting_threads_;
    most_threads_ = std::max(most_threads_, threads_.size() - ended_.size());
    return true;
}

std::vector<std::thread> request_lane::take_ended() {
    std::vector<std::thread> ended;
    for (const std::uint64_t key : ended_) {
        const auto found = threads_.find(key);
        if (found == threads_.end())
            continue;
        ended.push_back(std::move(found->second));
        threads_.erase(found);
    }
    ended_.clear();
    return ended;
}

void request_lane::watch() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
        std::vector<std::thread> ended = take_ended();
        if (!ended.empty()) {
            lock.unlock();
            for (std::thread &thread : ended)
                thread.join();
            lock.lock();
            continue;
        }
        add_threads_if_needed();
        if (runnable() > 0) {
            ready_.notify_all();
            extra_ready_.notify_all();
        }
        const auto now = clock::now();
        const auto first_counted = running_since_.upper_bound(now - limits_.doubt_after);
        if (!queued_.empty() && first_counted != running_since_.end())
            // Work waits for a thread, or for its group: the next request
            // to run past doubt_after makes room.
            watch_wake_.wait_until(lock, *first_counted + limits_.doubt_after);
        else
            watch_wake_.wait(lock);
    }
}

void request_lane::serve(std::uint64_t key) {
    std::unique_lock lock(mutex_);
    --starting_threads_;
    const auto work_or_close = [this] { return closed_ || runnable() > 0; };
    for (;;) {
        ++free_threads_;
        if (threads_.size() - ended_.size() > limits_.capacity) {
            // A thread the lane grew past its capacity for: it goes once
            // nothing has come for it for a while.
            ++free_extra_threads_;
            const bool woken = extra_ready_.wait_for(lock, limits_.idle_end, work_or_close);
            --free_extra_threads_;
            if (!woken && threads_.size() - ended_.size() > limits_.capacity) {
                --free_threads_;
                ended_.push_back(key);
                lock.unlock();
                watch_wake_.notify_one();
                return;
            }
        } else {
            ready_.wait(lock, work_or_close);
        }
        --free_threads_;
        if (closed_)
            return;
        if (runnable() == 0)
            continue; // the wait for the capacity's end found nothing to do
        // The first request that may run: one of a group at its limit waits
        // for a request of its group to end.
        const auto now = clock::now();
        const auto next = std::find_if(queued_.begin(), queued_.end(), [&](const auto &q) {
            return q.group.empty() || group_room(groups_[q.group], now) > 0;
        });
        if (next == queued_.end())
            continue;
        model request = std::move(next->request);
        const std::string group = std::move(next->group);
        queued_.erase(next);
        const auto since = running_since_.insert(now);
        std::multiset<clock::time_point>::iterator group_since;
        if (group.empty()) {
            --ungrouped_queued_;
        } else {
            group_count &counted = groups_[group];
            --counted.queued;
            group_since = counted.running_since.insert(now);
        }
        // Work left queued waits for this request (or those beside it) to
        // run past doubt_after: the watcher times that from now.
        const bool wake_watcher = limits_.doubt_after.count() > 0 && !queued_.empty();
        lock.unlock();
        if (wake_watcher)
            watch_wake_.notify_one();
        run_(request);
        lock.lock();
        running_since_.erase(since);
        if (group.empty() || closed_)
            continue;
        // A request of the group waiting for this one's end is taken by
        // this thread, which looks at the queue again now.
        group_count &counted = groups_[group];
        counted.running_since.erase(group_since);
        if (counted.queued == 0 && counted.running_since.empty())
            groups_.erase(group);
    }
}

} // namespace orv
