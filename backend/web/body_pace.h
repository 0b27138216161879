#pragma once
// How long a request body may take to arrive.
//
// civetweb's read deadline covers each wait for data, not the body: a read
// returns once the bytes it asked for have come, however slowly, and civetweb
// throws away what a route left unread the same way before it lets the
// connection go. A sender that trickles a byte every few seconds would hold a
// worker for as long as it liked, and a few more than there are workers would
// leave none for anyone else. So every body must keep a minimum pace: once it
// has taken body_grace, it must have brought body_minimum_rate bytes for every
// second after that. One that falls behind has the reading side of its socket
// shut, which ends the read under way at once; it is answered 408 and its
// worker is free.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backend/web/connection_socket.h"
#include "common/thread_shortage.h"

struct mg_connection;

namespace orv {

// Pages send from this machine, where even a busy one moves hundreds of MiB a
// second over the loopback: no page is anywhere near this slow, and the
// largest import (64 MiB) has arrived within 65 s even at this pace.
inline constexpr std::size_t body_minimum_rate = 1u << 20; // bytes a second
// A page sends a small body with its head, and a large one straight after
// it. Senders that stall hold their workers this long: with twice as many of
// them as there are workers, a request that comes after them is answered
// after about this long.
inline constexpr std::chrono::milliseconds body_grace{1000};
// civetweb's read deadline (request_timeout_ms): a read ends once one wait
// for data has lasted this long.
inline constexpr std::chrono::milliseconds request_read_deadline{10000};

class body_watch;

// The one thread that holds every body being read to its pace. It wakes when
// the first body is due, and shuts the reading side of those that fell
// behind.
class body_pace_watcher {
public:
    using clock = std::chrono::steady_clock;

    body_pace_watcher() = default;
    ~body_pace_watcher(); // stops the thread
    body_pace_watcher(const body_pace_watcher &) = delete;
    body_pace_watcher &operator=(const body_pace_watcher &) = delete;

private:
    friend class body_watch;
    void add(body_watch &body);
    void remove(body_watch &body);
    // Shuts the reading side of each body's connection; under mutex_.
    void shut_reading(const std::vector<body_watch *> &bodies);
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<body_watch *> bodies_;
    bool stopping_ = false;
    std::thread thread_; // started with the first body
    thread_shortage shortage_{"Request body pace",
                              "bodies are checked only as their pieces arrive, and the next "
                              "body tries again"};
};

// One request's body, from the start of its request until it has been read
// or thrown away and the request answered (the connection stays open that
// long). Used by the request's worker alone; the watcher reads the count.
class body_watch {
public:
    using clock = body_pace_watcher::clock;

    body_watch(body_pace_watcher &watcher, const mg_connection *connection);
    ~body_watch(); // stops watching
    body_watch(const body_watch &) = delete;
    body_watch &operator=(const body_watch &) = delete;

    // `bytes` more of the body have been read.
    void received(std::size_t bytes);
    std::size_t received() const { return received_; }
    // True once the body fell behind its pace (checked between reads too, for
    // a socket that could not be found).
    bool fell_behind() const;
    // The body's stream is over (read whole, ended, or shut): nothing of it is
    // left to wait for.
    void ended() { ended_ = true; }
    bool has_ended() const { return ended_; }
    // Nothing more of the body is wanted and none should be waited for: the
    // reading side is shut at once.
    void stop_reading();

private:
    friend class body_pace_watcher;
    clock::time_point due() const;

    body_pace_watcher &watcher_;
    const clock::time_point started_;
    const std::optional<connection_ends> ends_;
    std::atomic<std::size_t> received_{0};
    std::atomic<bool> fell_behind_{false};
    bool shut_ = false; // under the watcher's mutex
    // Set by the worker; the watcher leaves a body whose stream is over alone
    // while its route goes on.
    std::atomic<bool> ended_{false};
};

} // namespace orv
