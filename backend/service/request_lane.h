#pragma once
// A lane of its own for requests that must never wait behind the others: a
// queue and threads apart from the processing threads. The monitoring's
// syncs and passes travel here, so an amplifier's status keeps its pace
// however long the operations on the processing threads take (a sync of
// many frames keeps all eight of them busy for many seconds).
//
// The threads grow with the work: whenever more requests wait than threads
// are free, one more starts, up to a limit. A pass that waits out a silent
// amplifier's time-outs keeps its thread, and the passes of the other
// amplifiers find free ones beside it. Threads, once started, stay until the
// lane closes; a round of passes needs about as many again each second.
//
// A plain mutex and condition variable: a lane carries a few hundred
// requests a second at most.
#include "backend/model/model.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orv {

class request_lane {
public:
    // Runs one request on a lane thread; it must not throw.
    using runner = std::function<void(model &request)>;

    explicit request_lane(std::size_t max_threads) : max_threads_(max_threads) {}
    ~request_lane();
    request_lane(const request_lane &) = delete;
    request_lane &operator=(const request_lane &) = delete;

    // Starts the first thread; requests pushed before wait for it.
    void start(runner run);
    // Queues the request (dropped once the lane is closed) and starts a
    // thread when none is free to take it.
    void push(model request);
    // Requests queued that no thread has taken yet.
    std::size_t backlog() const;
    // Closes the lane: queued requests are dropped, as the request queue
    // drops them at a stop, and the threads end once their request is done.
    // Any thread may call it, more than once.
    void close();
    // Waits for the threads to end (after close(); never on a lane thread).
    void join();

private:
    void serve();
    // With mutex_ held: one more thread when the queued requests outnumber
    // the free threads.
    void add_thread_if_needed();

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<model> queued_;
    std::size_t free_threads_ = 0; // threads waiting for a request
    bool closed_ = false;
    runner run_; // set once by start(), read by the threads
    std::vector<std::thread> threads_;
};

} // namespace orv
