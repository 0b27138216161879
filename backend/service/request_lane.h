#pragma once
// A lane of its own for requests that must never wait behind the others: a
// queue and threads apart from the processing threads. The monitoring's
// syncs and passes travel in one, the retries of amplifiers that count as
// offline in another, so an amplifier's status keeps its pace however long
// the operations on the processing threads, or the retries, take.
//
// The threads grow with the work: whenever more requests could run than
// threads are free, one more starts, up to a limit. A pass that waits out a
// silent amplifier's time-outs keeps its thread, and the passes of the other
// amplifiers find free ones beside it. Threads, once started, stay until the
// lane closes; a round of passes needs about as many again each second.
//
// Requests may belong to a group (the amplifiers behind one Tesira server):
// at most `group_limit` of a group run at once, and the others wait in the
// queue without holding a thread, while requests behind them go ahead.
//
// A plain mutex and condition variable: a lane carries a few hundred
// requests a second at most.
#include "backend/model/model.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv {

class request_lane {
public:
    // Runs one request on a lane thread; it must not throw.
    using runner = std::function<void(model &request)>;
    // The group of a request; empty for none.
    using grouping = std::function<std::string(const model &request)>;

    explicit request_lane(std::size_t max_threads, grouping group_of = nullptr,
                          std::size_t group_limit = 0)
        : max_threads_(max_threads), group_of_(std::move(group_of)), group_limit_(group_limit) {}
    ~request_lane();
    request_lane(const request_lane &) = delete;
    request_lane &operator=(const request_lane &) = delete;

    // Starts the first thread; requests pushed before wait for it.
    void start(runner run);
    // Queues the request (dropped once the lane is closed) and starts a
    // thread when none is free to take it.
    void push(model request);
    // Closes the lane: queued requests are dropped, as the request queue
    // drops them at a stop, and the threads end once their request is done.
    // Any thread may call it, more than once.
    void close();
    // Waits for the threads to end (after close(); never on a lane thread).
    void join();

private:
    struct queued_request {
        model request;
        std::string group;
    };
    struct group_count {
        std::size_t queued = 0;
        std::size_t running = 0;
    };

    void serve();
    // With mutex_ held: the queued requests a thread could take now.
    std::size_t runnable() const;
    // With mutex_ held: one more thread when more requests could run than
    // threads are free.
    void add_thread_if_needed();

    const std::size_t max_threads_;
    const grouping group_of_;
    const std::size_t group_limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<queued_request> queued_;
    std::map<std::string, group_count> groups_; // requests of a group, queued or running
    std::size_t ungrouped_queued_ = 0;
    std::size_t free_threads_ = 0; // threads waiting for a request
    bool closed_ = false;
    runner run_; // set once by start(), read by the threads
    std::vector<std::thread> threads_;
};

} // namespace orv
