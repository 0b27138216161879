/*
 * A counting budget of places with in-order hand-off. take() grants at once when a place is free
 * and nobody waits; otherwise it queues a waiter that lives on its own stack and sleeps on that
 * waiter's condition variable until granted, refused or timed out. give_back() hands the freed
 * place straight to the front waiter, leaving in_use_ unchanged, or lowers in_use_ when nobody
 * takes it. Connections are counted on their own and capped at connection_places_. All state sits
 * under mutex_; log lines are built under it and written only after it is released.
 */
#include "common/descriptor_budget.h"

#include <algorithm>
#include <utility>

#include "common/logger.h"

namespace {

// Truncates to whole milliseconds.
long long milliseconds(std::chrono::steady_clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void log_unless_empty(const std::string &line) {
    if (!line.empty())
        log_message(line);
}

} // namespace

// The source is left empty, so only one of the two objects gives the place back.
descriptor_budget::place::place(place &&other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), connection_(other.connection_) {}

// Gives back any place this object held before it takes over the other's.
descriptor_budget::place &descriptor_budget::place::operator=(place &&other) noexcept {
    if (this != &other) {
        give_back();
        budget_ = std::exchange(other.budget_, nullptr);
        connection_ = other.connection_;
    }
    return *this;
}

// budget_ is cleared before the call, so a second give_back() or the destructor does nothing.
void descriptor_budget::place::give_back() {
    if (budget_ != nullptr)
        std::exchange(budget_, nullptr)->give_back(connection_);
}

descriptor_budget &descriptor_budget::process() {
    // Never destroyed: threads that still hold a place while the process
    // exits give it back to a budget that is still there.
    static descriptor_budget *const budget = new descriptor_budget;
    return *budget;
}

void descriptor_budget::size(std::size_t places, std::size_t connection_places,
                             std::string limit_text, std::string cause) {
    std::lock_guard lock(mutex_);
    places_ = places;
    // Clamped so connections can never hold more places than exist.
    connection_places_ = std::min(connection_places, places);
    limit_text_ = std::move(limit_text);
    cause_ = std::move(cause);
}

std::string descriptor_budget::unasked_reason() const {
    std::lock_guard lock(mutex_);
    return "not connected: " +
           (cause_.empty() ? std::string("no descriptor was free for its socket") : cause_);
}

descriptor_budget::place descriptor_budget::take(std::chrono::milliseconds wait) {
    return take(wait, false);
}

descriptor_budget::place descriptor_budget::take_for_connection(std::chrono::milliseconds wait) {
    return take(wait, true);
}

// Must be called with mutex_ held.
void descriptor_budget::count_taken(bool connection) {
    ++in_use_;
    if (connection)
        ++connections_;
    peak_ = std::max(peak_, in_use_);
}

descriptor_budget::place descriptor_budget::take(std::chrono::milliseconds wait, bool connection) {
    std::string line;
    std::unique_lock lock(mutex_);
    // A connection past its share is refused without waiting. The warning is logged once, until
    // give_back() brings connections below the share again.
    if (connection && connections_ >= connection_places_) {
        if (!short_of_connections_) {
            short_of_connections_ = true;
            line = "Descriptors: connections that stay open hold all " +
                   std::to_string(connection_places_) + " places they may (" + limit_text_ +
                   "); an amplifier that needs one more is not connected until one closes";
        }
        lock.unlock();
        log_unless_empty(line);
        return {};
    }
    // Requiring an empty line means a new take can never pass a waiter, even if a place is counted
    // free.
    if (waiting_.empty() && in_use_ < places_) {
        count_taken(connection);
        return place(this, connection);
    }

    const auto asked = clock::now();
    // The first take that has to wait starts a shortage and resets its counters.
    if (!short_) {
        short_ = true;
        give_up_logged_ = false;
        short_since_ = asked;
        short_waits_ = 0;
        short_given_up_ = 0;
        short_longest_wait_ = {};
        line = "Descriptors: all " + std::to_string(places_) +
               " places for device sockets are "
               "taken (" +
               limit_text_ + "); device sockets wait for one in turn";
    }
    ++short_waits_;
    // The waiter lives in this frame, so its pointer must leave waiting_ before return:
    // give_back() pops granted and refused ones, and a timed-out one is erased below.
    waiter me;
    me.connection = connection;
    waiting_.push_back(&me);
    if (!line.empty()) {
        // Logged without the budget's lock: the logger takes its own.
        lock.unlock();
        log_unless_empty(line);
        line.clear();
        lock.lock();
    }
    // The predicate guards against spurious wakeups and is checked again under the lock after the
    // timeout, so a grant that came just in time still wins. A granted place was already counted
    // by give_back().
    me.granted_changed.wait_until(lock, asked + wait, [&] { return me.granted || me.refused; });
    last_wait_end_ = clock::now();
    const clock::duration waited = last_wait_end_ - asked;
    short_longest_wait_ = std::max(short_longest_wait_, waited);
    if (me.granted)
        return place(this, connection);

    // Only a timed-out waiter is still in the line; a refused one was popped by give_back().
    if (!me.refused)
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
    // Refused connections count as given up too.
    ++given_up_;
    ++short_given_up_;
    if (!give_up_logged_) {
        give_up_logged_ = true;
        line = "Descriptors: a device socket waited " + std::to_string(milliseconds(waited)) +
               " ms for a place and was not opened: what it was for counts as unanswered (said "
               "once a shortage)";
    }
    lock.unlock();
    log_unless_empty(line);
    return {};
}

void descriptor_budget::give_back(bool connection) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        if (connection) {
            --connections_;
            if (connections_ < connection_places_)
                short_of_connections_ = false;
        }
        // The place goes to the longest waiter that may have it; a connection
        // that would pass its share is refused rather than left waiting.
        bool handed_on = false;
        // Refused connections are popped and woken until one waiter is granted or the line is
        // empty.
        while (!handed_on && !waiting_.empty()) {
            waiter *next = waiting_.front();
            waiting_.pop_front();
            if (next->connection && connections_ >= connection_places_) {
                next->refused = true;
            } else {
                next->granted = true;
                if (next->connection)
                    ++connections_;
                handed_on = true;
            }
            next->granted_changed.notify_one();
        }
        // Only a place that no waiter took lowers in_use_.
        if (!handed_on) {
            --in_use_;
            line = end_shortage_if_over();
        }
    }
    log_unless_empty(line);
}

std::string descriptor_budget::end_shortage_if_over() {
    // For example, with 100 places a shortage can end only with at most 75 in use and no waiter,
    // once shortage_calm_ has passed since the last wait ended. This is checked only when a place
    // comes back.
    if (!short_ || !waiting_.empty() || in_use_ > places_ - places_ / 4 ||
        clock::now() - last_wait_end_ < shortage_calm_)
        return {};
    short_ = false;
    return "Descriptors: the shortage of places for device sockets is over: sockets waited "
           "during " +
           std::to_string(milliseconds(last_wait_end_ - short_since_)) + " ms; " +
           std::to_string(short_waits_) + " device sockets waited for one (the longest " +
           std::to_string(milliseconds(short_longest_wait_)) + " ms), " +
           std::to_string(short_given_up_) + " gave up";
}

std::size_t descriptor_budget::places() const {
    std::lock_guard lock(mutex_);
    return places_;
}

std::size_t descriptor_budget::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::size_t descriptor_budget::peak_in_use() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

std::size_t descriptor_budget::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::size_t descriptor_budget::given_up() const {
    std::lock_guard lock(mutex_);
    return given_up_;
}
