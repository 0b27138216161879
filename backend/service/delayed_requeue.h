#pragma once
// Requests that come back only to look again whether what they wait for has
// ended (a sync waiting for its frame requests) return to the queue they came
// from (the request queue, or the monitoring's lane) after a short pause
// instead of at once. Handed straight back, such a
// request would keep a processing thread and the transactor busy for as long
// as the wait lasts, and a pilot-tone calibration holds a frame request for
// more than a minute.
//
// One thread of its own, started with the first request held: a plain mutex
// and condition variable, and the requests in the order they are due (the
// pause is the same for all). While that thread cannot be started (a task
// limit), each request goes back at once, on the thread that hands it over.
#include "backend/model/model.h"
#include "common/thread_shortage.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace orv {

class delayed_requeue {
public:
    using clock = std::chrono::steady_clock;

    // Where a request goes once its pause is over: the queue it came from.
    using target = std::function<void(model &&request)>;

    delayed_requeue(target push, std::chrono::milliseconds pause)
        : target_(std::move(push)), pause_(pause) {}
    ~delayed_requeue();
    delayed_requeue(const delayed_requeue &) = delete;
    delayed_requeue &operator=(const delayed_requeue &) = delete;

    // Hands `request` to the target once the pause has passed.
    void hold(model request);
    // Lets the thread end (the destructor joins it). Requests still held are
    // dropped, as the request queue drops those it holds at a stop; later
    // ones are dropped at once. Any thread may call it, more than once.
    void close();

private:
    void run();

    const target target_;
    const std::chrono::milliseconds pause_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<clock::time_point, model>> held_;
    bool stopped_ = false;
    std::thread thread_;
    thread_shortage shortage_{"Requeue", "waiting requests go back to their queue at once"};
};

} // namespace orv
