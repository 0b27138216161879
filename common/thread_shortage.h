#pragma once
// Starting a thread can fail: at a task limit (a service's TasksMax, a
// container's pids limit, RLIMIT_NPROC) or under strict overcommit,
// std::thread's constructor throws std::system_error. A thread the system
// would not give is a shortage of our own, never the end of the backend:
// each place that starts threads goes through one of these, goes on with the
// threads it has (the calling thread at least) and says so once per
// shortage, not at every attempt: one line at the first refusal, and one
// with the count of refusals when a thread of that place starts again.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

class thread_shortage {
public:
    // `threads_for`: what the threads are for, as a log line starts
    // ("Device rebuild"); `meanwhile`: what becomes of their work while no
    // thread can be had ("its devices are made on the threads it has").
    thread_shortage(std::string threads_for, std::string meanwhile);
    thread_shortage(const thread_shortage &) = delete;
    thread_shortage &operator=(const thread_shortage &) = delete;

    // A thread running `body`, or an empty one (not joinable) when the
    // system has none to give; `body` is gone either way.
    template <class Body> std::thread start(Body &&body) {
        try {
            std::thread thread(std::forward<Body>(body));
            if (short_.load(std::memory_order_relaxed))
                ended();
            return thread;
        } catch (const std::system_error &e) {
            refused(e);
            return std::thread();
        }
    }

    // Whether the last start here was refused.
    bool short_now() const { return short_.load(); }

private:
    void refused(const std::system_error &e);
    void ended();

    const std::string threads_for_;
    const std::string meanwhile_;
    std::mutex mutex_; // with refusals_: one line per change of state
    std::atomic<bool> short_{false};
    std::uint64_t refusals_ = 0;
};
