#include "backend/service/request_lane.h"

#include "common/logger.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace orv {

namespace {

// A log line starts with a capital.
std::string capitalised(std::string text) {
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
        text.front() = static_cast<char>(text.front() - 'a' + 'A');
    return text;
}

} // namespace

request_lane::request_lane(limits bounds, grouping group_of, std::size_t group_limit,
                           std::size_t group_bound)
    : limits_(bounds), group_of_(std::move(group_of)), group_limit_(group_limit),
      group_bound_(std::max(group_limit, group_bound)),
      shortage_(capitalised(bounds.name) + " of " + std::to_string(bounds.capacity) + " (at most " +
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
    // Only a request that passes doubt_after lets the lane grow past its
    // capacity, and only time tells that.
    watcher_owed_ = limits_.doubt_after.count() > 0;
    add_threads_if_needed();
    // One is ready before the first request.
    if (threads_.empty())
        start_thread();
}

void request_lane::push(model request) {
    bool wake_watcher = false;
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
        wake_free_threads();
        // A request that stays queued (its group full, or the capacity)
        // waits for the running ones to pass doubt_after, which only the
        // watcher notices.
        wake_watcher = watch_needed();
    }
    if (wake_watcher)
        watch_wake_.notify_one();
}

void request_lane::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queued_.clear();
        groups_.clear();
        ungrouped_queued_ = 0;
        // Under the mutex: a free thread's place lives on its own stack.
        for (free_thread *free : free_stack_)
            free->wake.notify_one();
    }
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

std::size_t request_lane::queued() const {
    std::lock_guard lock(mutex_);
    return queued_.size();
}

std::size_t request_lane::most_threads() const {
    std::lock_guard lock(mutex_);
    return most_threads_;
}

std::size_t request_lane::group_room(const group_count &group, clock::time_point now) const {
    const std::size_t running = group.running.size();
    const std::size_t counted = counted_among(group.running, now);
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

std::size_t request_lane::counted_among(const std::vector<running_request *> &running,
                                        clock::time_point now) const {
    if (limits_.doubt_after.count() <= 0)
        return running.size();
    const clock::rep doubted = (now - limits_.doubt_after).time_since_epoch().count();
    return static_cast<std::size_t>(std::count_if(running.begin(), running.end(), [&](auto *r) {
        return r->heard.load(std::memory_order_relaxed) > doubted;
    }));
}

std::optional<request_lane::clock::time_point>
request_lane::next_doubt(clock::time_point now) const {
    if (limits_.doubt_after.count() <= 0)
        return std::nullopt;
    const clock::rep doubted = (now - limits_.doubt_after).time_since_epoch().count();
    std::optional<clock::rep> first;
    for (const running_request *r : running_) {
        const clock::rep heard = r->heard.load(std::memory_order_relaxed);
        if (heard > doubted && (!first || heard < *first))
            first = heard;
    }
    if (!first)
        return std::nullopt;
    return clock::time_point(clock::duration(*first)) + limits_.doubt_after;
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
    const std::size_t counted = counted_among(running_, clock::now());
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
        wake_free_threads();
        // Work waits for a thread, or for its group: the next request to
        // pass doubt_after makes room (one that hears a reply meanwhile is
        // looked at again then). Any request that begins later passes it
        // later; push() and serve() wake the watcher when work stays queued
        // while it waits for nothing.
        const auto next = next_doubt(clock::now());
        watcher_timing_ = !queued_.empty() && next;
        if (watcher_timing_)
            watch_wake_.wait_until(lock, *next);
        else {
            watcher_resting_ = true;
            watch_wake_.wait(lock);
            watcher_resting_ = false;
        }
        watcher_timing_ = false;
    }
}

bool request_lane::watcher_resting() const {
    std::lock_guard lock(mutex_);
    return watcher_resting_;
}

bool request_lane::watch_needed() const {
    if (limits_.doubt_after.count() <= 0 || watcher_timing_ || closed_)
        return false;
    return queued_.size() > waking_threads_ + starting_threads_ &&
           counted_among(running_, clock::now()) > 0;
}

void request_lane::wake_free_threads() {
    if (free_stack_.empty())
        return;
    const std::size_t taken = waking_threads_ + starting_threads_;
    const std::size_t waiting = runnable();
    if (waiting <= taken)
        return;
    std::size_t to_wake = waiting - taken;
    // Requests that have passed doubt_after hold no place of the capacity.
    std::size_t busy = counted_among(running_, clock::now()) + taken;
    while (to_wake > 0 && busy < limits_.capacity && !free_stack_.empty()) {
        free_thread *top = free_stack_.back();
        free_stack_.pop_back();
        top->woken = true;
        top->wake.notify_one();
        ++waking_threads_;
        ++busy;
        --to_wake;
    }
}

bool request_lane::wait_for_work(free_thread &self, std::unique_lock<std::mutex> &lock) {
    self.woken = false;
    free_stack_.push_back(&self);
    ++free_threads_;
    bool idle_out = false;
    while (!self.woken && !closed_) {
        // At the bottom of the stack, a thread over the capacity finds no
        // work once the lane needs it no more.
        if (self.wake.wait_for(lock, limits_.idle_end) == std::cv_status::timeout && !self.woken &&
            !closed_ && threads_.size() - ended_.size() > limits_.capacity) {
            idle_out = true;
            break;
        }
    }
    --free_threads_;
    if (self.woken)
        --waking_threads_;
    else
        free_stack_.erase(std::find(free_stack_.begin(), free_stack_.end(), &self));
    return !idle_out;
}

void request_lane::serve(std::uint64_t key) {
    std::unique_lock lock(mutex_);
    --starting_threads_;
    free_thread self;
    running_request running;
    for (;;) {
        if (closed_)
            return;
        // The first request that may run: one of a group at its limit waits
        // for a request of its group to end, or to pass doubt_after.
        const auto now = clock::now();
        const auto next = runnable() == 0
                              ? queued_.end()
                              : std::find_if(queued_.begin(), queued_.end(), [&](const auto &q) {
                                    return q.group.empty() || group_room(groups_[q.group], now) > 0;
                                });
        if (next == queued_.end()) {
            if (wait_for_work(self, lock))
                continue;
            // A thread the lane grew past its capacity for, which nothing
            // has needed for a while.
            ended_.push_back(key);
            lock.unlock();
            watch_wake_.notify_one();
            return;
        }
        model request = std::move(next->request);
        const std::string group = std::move(next->group);
        queued_.erase(next);
        running.heard.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        running_.push_back(&running);
        if (group.empty()) {
            --ungrouped_queued_;
        } else {
            group_count &counted = groups_[group];
            --counted.queued;
            counted.running.push_back(&running);
        }
        // Work left queued waits for this request (or those beside it) to
        // pass doubt_after: the watcher times that from now.
        const bool wake_watcher = watch_needed();
        lock.unlock();
        if (wake_watcher)
            watch_wake_.notify_one();
        {
            const reply_clock_scope replies(running.heard);
            run_(request);
        }
        lock.lock();
        std::erase(running_, &running);
        if (group.empty() || closed_)
            continue;
        // A request of the group waiting for this one's end is taken by
        // this thread, which looks at the queue again now.
        group_count &counted = groups_[group];
        std::erase(counted.running, &running);
        if (counted.queued == 0 && counted.running.empty())
            groups_.erase(group);
    }
}

} // namespace orv
