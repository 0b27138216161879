#pragma once
// How long a body over max_request_body (request_access.h) may take to arrive.
//
// civetweb's read deadline covers each wait for data, not the body: a read
// returns once the bytes it asked for have come, however slowly, so a sender
// that trickles one byte every few seconds would hold the one gate for such
// bodies (web_api::large_body_gate) for as long as it liked, and every import
// would be refused meanwhile. Such a body must keep up a minimum rate instead:
// once it has taken large_body_grace, it must have brought
// large_body_minimum_rate bytes for every second after that. A sender that
// falls behind is cut off and answered 408, and the gate is free again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

struct mg_connection;

namespace orv {

// Pages send from this machine, where even a busy one moves hundreds of MiB
// a second over the loopback: no page is anywhere near this slow, and the
// largest import (64 MiB) has arrived within 74 s even at this pace.
inline constexpr std::size_t large_body_minimum_rate = 1u << 20; // bytes a second
// As long as civetweb gives any request to begin arriving (its read
// deadline), so that no large body is held to less than a small one.
inline constexpr std::chrono::seconds large_body_grace{10};

// Watches one large body while its route reads it. Once the bytes received
// fall behind the minimum rate, it shuts the reading side of the connection's
// socket: civetweb's read then returns at once instead of waiting for the
// rest of what it asked for.
class large_body_deadline {
public:
    using clock = std::chrono::steady_clock;

    // `started`: when the body began to be read.
    large_body_deadline(mg_connection *connection, clock::time_point started);
    ~large_body_deadline(); // stops watching
    large_body_deadline(const large_body_deadline &) = delete;
    large_body_deadline &operator=(const large_body_deadline &) = delete;

    // The body's length so far.
    void received(std::size_t bytes) { received_ = bytes; }
    // True once the body fell behind (checked also between reads, for a
    // socket that could not be found).
    bool passed() const;

private:
    void watch();
    clock::time_point due() const;

    const clock::time_point started_;
    const int socket_;
    std::atomic<std::size_t> received_{0};
    std::atomic<bool> passed_{false};
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread watcher_;
};

} // namespace orv
