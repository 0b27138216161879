#pragma once
// A lane of its own for requests that must never wait behind the others: a
// queue and threads apart from the processing threads. The monitoring's
// syncs and passes travel in one, the retries of amplifiers that count as
// offline in another, so an amplifier's status keeps its pace however long
// the operations on the processing threads, or the retries, take.
//
// The threads grow with the work: whenever more requests could run than
// threads are free, one more starts, up to the lane's capacity. A request
// that has heard no reply from its devices for `doubt_after` (a pass that
// waits out a silent amplifier's time-outs, or for a device another request
// holds; common/reply_heard.h) no longer counts against that capacity: the
// requests queued behind it get threads of their own, up to the lane's hard
// bound. So amplifiers that fall silent together, however many, never hold
// the threads that live ones need; and live passes that a loaded machine
// stretches (each reply waits for a core) keep hearing replies, so the lane
// does not grow for them: more threads would only wait for the same cores.
//
// Free threads wait on a stack, and a request wakes the one that became free
// last: those at the bottom find no work while the lane needs fewer, however
// often requests come, and threads over the capacity end once they have found
// none for `idle_end`. No more free threads are woken than the capacity has
// room for, so a burst of short requests (a monitoring round) is served by the
// threads of the capacity, not by every thread the lane once grew to.
//
// Requests may belong to a group (the amplifiers behind one Tesira server):
// at most `group_limit` of a group run at once, and the others wait in the
// queue without holding a thread, while requests behind them go ahead. A
// lane may let a group's requests that pass doubt_after (blocks of the
// server that do not answer, while it may answer the others) stop counting
// against that limit too, up to `group_bound` of the group at once: so the
// group's other requests are not kept waiting out their time-outs, and a
// server that hangs holds at most `group_bound` threads.
//
// A plain mutex, and a condition variable for each free thread: a lane
// carries a few thousand requests a second at most.
//
// A thread the system will not give (a task limit) leaves the lane with the
// threads it has; it tries again with each request pushed and each look of
// its watcher, and logs the shortage once, not at every try.
#include "backend/model/model.h"
#include "common/reply_heard.h"
#include "common/thread_shortage.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv {

class request_lane {
public:
    using clock = std::chrono::steady_clock;
    // Runs one request on a lane thread; it must not throw.
    using runner = std::function<void(model &request)>;
    // The group of a request; empty for none.
    using grouping = std::function<std::string(const model &request)>;
    // Whether a request goes ahead of those queued (the monitoring's own
    // round, which must not wait behind the passes it has queued).
    using urgency = std::function<bool(const model &request)>;

    struct limits {
        // Threads for requests that have not yet passed doubt_after, free
        // ones included.
        std::size_t capacity = 1;
        // Threads at most, whatever their requests wait for.
        std::size_t hard_bound = 1;
        // A request that has heard no reply for this long stops counting
        // against the capacity (zero: every running request counts, however
        // long it runs).
        std::chrono::milliseconds doubt_after{0};
        // A thread over the capacity ends after this long without work.
        std::chrono::milliseconds idle_end{std::chrono::seconds(10)};
        // What the lane carries, as its log lines name it ("monitoring
        // lane"): its bounds alone do not tell a reader which lane ran short.
        std::string name = "request lane";
    };

    explicit request_lane(limits bounds, grouping group_of = nullptr, std::size_t group_limit = 0,
                          std::size_t group_bound = 0);
    // A lane whose threads all count against `max_threads`.
    explicit request_lane(std::size_t max_threads, grouping group_of = nullptr,
                          std::size_t group_limit = 0)
        : request_lane(limits{max_threads, max_threads, {}, {}}, std::move(group_of), group_limit) {
    }
    ~request_lane();
    request_lane(const request_lane &) = delete;
    request_lane &operator=(const request_lane &) = delete;

    // Requests for which `urgent` holds go ahead of those queued.
    void put_first(urgency urgent) { urgent_ = std::move(urgent); }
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

    // The lane's threads now, and the most it has had at once.
    std::size_t threads() const;
    // The requests queued now.
    std::size_t queued() const;
    std::size_t most_threads() const;
    // Whether the watcher has looked at the lane and waits for anything to
    // happen (no request it times): a test's sign that the lane is at rest.
    bool watcher_resting() const;

private:
    struct queued_request {
        model request;
        std::string group;
    };
    // A request a thread runs, on that thread's stack: when it last heard a
    // reply from its devices (or began).
    struct running_request {
        reply_clock heard{0};
    };
    struct group_count {
        std::size_t queued = 0;
        std::vector<running_request *> running;
    };

    // A free thread waiting for a request, on the stack of free threads.
    struct free_thread {
        std::condition_variable wake;
        bool woken = false;
    };

    void serve(std::uint64_t key);
    // With mutex_ held: waits on the stack of free threads until woken (true)
    // or the lane closes; false once the thread has found no work for
    // idle_end while the lane has more threads than its capacity.
    bool wait_for_work(free_thread &self, std::unique_lock<std::mutex> &lock);
    // With mutex_ held: wakes the threads that became free last, as many as
    // could take a request now within the capacity.
    void wake_free_threads();
    // With mutex_ held: whether requests stay queued that the threads woken
    // or starting will not take, while running requests may yet pass
    // doubt_after and make room for them: the watcher times that.
    bool watch_needed() const;
    // Starts threads for requests queued behind those that pass doubt_after
    // (nothing else happens in the lane when a request merely runs on), and joins the
    // threads that ended.
    void watch();
    // With mutex_ held: how many more of the group may run now.
    std::size_t group_room(const group_count &group, clock::time_point now) const;
    // With mutex_ held: the queued requests a thread could take now.
    std::size_t runnable() const;
    // The running requests that still count against a limit: those that
    // have heard a reply (or began) less than doubt_after ago.
    std::size_t counted_among(const std::vector<running_request *> &running,
                              clock::time_point now) const;
    // With mutex_ held: when the first of the running requests that count
    // passes doubt_after unless it hears a reply first; none when none counts.
    std::optional<clock::time_point> next_doubt(clock::time_point now) const;
    // With mutex_ held: more threads while more requests could run than
    // threads are free, within the capacity and the hard bound.
    void add_threads_if_needed();
    // With mutex_ held: starts one more thread; false when the system has
    // none to give (the lane goes on with those it has, and tries again at
    // the next push or watch).
    bool start_thread();
    // With mutex_ held: the threads that ended, to be joined without it.
    std::vector<std::thread> take_ended();

    const limits limits_;
    const grouping group_of_;
    urgency urgent_; // set before start()
    const std::size_t group_limit_;
    const std::size_t group_bound_;
    mutable std::mutex mutex_;
    // The free threads, the one that became free last on top.
    std::vector<free_thread *> free_stack_;
    std::condition_variable watch_wake_;
    // Whether the watcher waits for a request to pass doubt_after (rather
    // than for anything to happen).
    bool watcher_timing_ = false;
    bool watcher_resting_ = false; // it waits for nothing in particular
    std::deque<queued_request> queued_;
    std::map<std::string, group_count> groups_; // requests of a group, queued or running
    std::size_t ungrouped_queued_ = 0;
    std::size_t free_threads_ = 0;     // threads waiting for a request, woken ones included
    std::size_t waking_threads_ = 0;   // those of them woken for one
    std::size_t starting_threads_ = 0; // threads made that have not yet looked for one
    std::vector<running_request *> running_;
    bool closed_ = false;
    runner run_; // set once by start(), read by the threads
    std::uint64_t next_key_ = 0;
    std::map<std::uint64_t, std::thread> threads_;
    std::vector<std::uint64_t> ended_; // threads that have left serve()
    std::size_t most_threads_ = 0;
    std::thread watcher_;
    bool watcher_owed_ = false; // one is needed but could not be started yet
    thread_shortage shortage_;  // named after the lane, with its bounds
};

} // namespace orv
