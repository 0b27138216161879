/*
 * Holds request bodies and heads to their deadlines from one background thread. Each body_watch
 * registers with a body_pace_watcher in its constructor and leaves in its destructor. Its worker
 * counts the bytes read, and the watcher's thread works out each body's due time, marks late ones
 * overdue and shuts their socket's reading side. The same thread drives the pending_heads
 * deadlines. The body list, the heads and each shut_ flag are kept under mutex_. changed_ wakes
 * the thread when a body is added, a head deadline moves earlier, a rest deadline is set, or the
 * watcher is destroyed.
 */
#include "backend/web/body_pace.h"

#include <civetweb.h>

#include <sys/socket.h>

#include <algorithm>

#include "common/logger.h"

namespace orv {

body_pace_watcher::~body_pace_watcher() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so run cannot miss it between checking its loop condition and
        // waiting.
        stopping_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

// Without the thread (a task limit) a body's pace is still checked as its
// pieces arrive, and the next body or connection tries again.
void body_pace_watcher::start_thread() {
    if (!thread_.joinable())
        thread_ = shortage_.start([this] { run(); });
}

void body_pace_watcher::add(body_watch &body) {
    {
        std::lock_guard lock(mutex_);
        start_thread();
        bodies_.push_back(&body);
    }
    changed_.notify_one();
}

void body_pace_watcher::watch_heads_on(int port) {
    std::lock_guard lock(mutex_);
    heads_.watch_port(port);
}

void body_pace_watcher::connection_opened(const mg_connection *connection) {
    bool sooner = false;
    {
        std::lock_guard lock(mutex_);
        start_thread();
        // Comparing the next look before and after opening wakes the thread only when the new head
        // is due sooner than its planned wake.
        const auto look = heads_.next_look();
        heads_.opened(connection, clock::now());
        sooner = heads_.next_look() < look;
    }
    if (sooner)
        changed_.notify_one();
}

void body_pace_watcher::head_arrived(const mg_connection *connection) {
    std::lock_guard lock(mutex_);
    heads_.arrived(connection);
}

bool body_pace_watcher::connection_closing(const mg_connection *connection) {
    std::lock_guard lock(mutex_);
    return heads_.closed(connection);
}

void body_pace_watcher::remove(body_watch &body) {
    std::lock_guard lock(mutex_);
    bodies_.erase(std::find(bodies_.begin(), bodies_.end(), &body));
}

void body_pace_watcher::shut_reading(const std::vector<body_watch *> &bodies) {
    std::vector<connection_ends> ends;
    // A body with unknown ends passes empty ends, keeping sockets[i] matched to bodies[i].
    for (const body_watch *body : bodies)
        ends.push_back(body->ends_.value_or(connection_ends{}));
    // Each body is still watched, so its connection is still open: the
    // descriptor found for its two ends is its own.
    const std::vector<int> sockets = connection_sockets(ends);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // Set even when no socket was found, so run skips the body from then on and logs once for
        // it.
        bodies[i]->shut_ = true;
        if (sockets[i] >= 0)
            ::shutdown(sockets[i], SHUT_RD);
        else
            log_message("Request body: its connection's socket was not found; its pace is "
                        "checked only as its pieces arrive");
    }
}

void body_pace_watcher::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = clock::now();
        // max stands for nothing due, which makes the thread wait until notified.
        auto next = clock::time_point::max();
        std::vector<body_watch *> behind;
        for (body_watch *body : bodies_) {
            if (body->shut_ || body->ended_)
                continue;
            // Bytes that came meanwhile move the time due further on.
            const auto due = body->due();
            if (due <= now) {
                body->overdue_ = true;
                behind.push_back(body);
            } else {
                next = std::min(next, due);
            }
        }
        if (!behind.empty())
            shut_reading(behind);
        // Head deadlines are checked on the same pass, so one wake serves bodies and heads alike.
        if (heads_.next_look() <= now)
            heads_.look(now);
        next = std::min(next, heads_.next_look());
        if (next == clock::time_point::max())
            changed_.wait(lock);
        else
            changed_.wait_until(lock, next);
    }
}

body_watch::body_watch(body_pace_watcher &watcher, const mg_connection *connection)
    : watcher_(watcher), started_(clock::now()), ends_(ends_of(mg_get_request_info(connection))) {
    watcher_.add(*this);
}

body_watch::~body_watch() {
    watcher_.remove(*this);
}

void body_watch::received(std::size_t bytes) {
    received_ += bytes;
}

body_watch::clock::time_point body_watch::due() const {
    // Example: with 3 MiB received, 3 s are earned, so the body is due 1 s of grace plus 3 s after
    // it started. It is due sooner once throwing_away_rest has set an earlier cap.
    const std::chrono::duration<double> earned(static_cast<double>(received_.load()) /
                                               body_minimum_rate);
    return std::min(started_ + body_grace + std::chrono::duration_cast<clock::duration>(earned),
                    rest_thrown_away_by_.load());
}

bool body_watch::overdue() const {
    // Also computed on the spot, so the worker sees lateness between reads even when the thread
    // never started.
    return overdue_ || clock::now() >= due();
}

void body_watch::throwing_away_rest() {
    {
        // Under the watcher's mutex, so that it cannot miss the earlier time
        // due between working out when to wake and waiting.
        std::lock_guard lock(watcher_.mutex_);
        rest_thrown_away_by_ = clock::now() + rest_of_body_time;
    }
    // Wakes the thread so that it recomputes its wait with the new, earlier deadline.
    watcher_.changed_.notify_one();
}

void body_watch::stop_reading() {
    // Set before the lock so that the thread's next pass skips this body. The shut_ check avoids
    // shutting a socket the thread already shut.
    ended_ = true;
    std::lock_guard lock(watcher_.mutex_);
    if (!shut_)
        watcher_.shut_reading({this});
}

} // namespace orv
