#pragma once
// How long a request body may take to arrive, and how long what a route left
// unread of it is thrown away.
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
// worker is free. A body that keeps the pace but never ends (a length of
// 2^62, or chunks without end) is thrown away for rest_of_body_time at most
// once its request has been answered, and then cut the same way.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backend/web/connection_socket.h"
#include "backend/web/head_deadline.h"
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
// Once a request has been answered, what is left of its body is thrown away
// for at most this long: a client that sends its whole body before it reads
// the answer (a page's refused import of 64 MiB comes within a fraction of a
// second) gets the answer, and one whose body never ends holds its worker no
// longer. With twice as many such senders as there are workers, a request
// that comes after them is answered after about this long.
inline constexpr std::chrono::milliseconds rest_of_body_time{1000};
// civetweb's read deadline (request_timeout_ms): a read ends once one wait
// for data has lasted this long.
inline constexpr std::chrono::milliseconds request_read_deadline{10000};

class body_watch;

// The one thread that holds every body being read to its pace, every rest of
// a body being thrown away to its time, and every request head to its
// deadline (head_deadline.h). It wakes when the first body or head is due,
// and shuts the reading side of those that are overdue.
class body_pace_watcher {
public:
    using clock = std::chrono::steady_clock;

    body_pace_watcher() = default;
    ~body_pace_watcher(); // stops the thread
    body_pace_watcher(const body_pace_watcher &) = delete;
    body_pace_watcher &operator=(const body_pace_watcher &) = delete;

    // The heads of connections to `port` are held to their deadline.
    void watch_heads_on(int port);
    // civetweb's callbacks: a worker took the connection (init_connection),
    // its head has come (begin_request), it is closing (connection_close).
    void connection_opened(const mg_connection *connection);
    void head_arrived(const mg_connection *connection);
    // True when the connection's head never came and was cut for its
    // deadline (pending_heads::closed).
    bool connection_closing(const mg_connection *connection);

private:
    friend class body_watch;
    // Under mutex_.
    void start_thread();
    void add(body_watch &body);
    void remove(body_watch &body);
    // Shuts the reading side of each body's connection; under mutex_.
    void shut_reading(const std::vector<body_watch *> &bodies);
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<body_watch *> bodies_;
    pending_heads heads_;
    bool stopping_ = false;
    std::thread thread_; // started with the first body or connection
    thread_shortage shortage_{"Request body pace",
                              "bodies are checked only as their pieces arrive, and the next "
                              "body or connection tries again"};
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
    // True once the body fell behind its pace, or its rest has been thrown
    // away for rest_of_body_time (checked between reads too, for a socket
    // that could not be found).
    bool overdue() const;
    // The request has been answered: what is left of the body is thrown away
    // from now on, for rest_of_body_time at most.
    void throwing_away_rest();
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
    // When throwing away the rest must end; set under the watcher's mutex.
    std::atomic<clock::time_point> rest_thrown_away_by_{clock::time_point::max()};
    std::atomic<bool> overdue_{false};
    bool shut_ = false; // under the watcher's mutex
    // Set by the worker; the watcher leaves a body whose stream is over alone
    // while its route goes on.
    std::atomic<bool> ended_{false};
};

} // namespace orv
