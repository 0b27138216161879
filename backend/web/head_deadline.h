#pragma once
// How long a request head may take to arrive.
//
// civetweb reads a request's head on the worker that will serve it, for up to
// its read deadline (10 s): a client that sends its head a byte at a time
// holds a worker that long, and one that connects again each time holds one
// round after round, with every other request queued behind it. A shorter
// read deadline is no cure: civetweb applies the same deadline to each write
// of a reply, so a page that reads its reply slowly would lose it. So a head
// must have come whole within head_deadline of a worker taking its
// connection, or the reading side of its socket is shut: civetweb's read
// ends, the client is answered 400 (by civetweb when part of the head came,
// else as the connection closes, civetweb_server.cpp) and the worker is free.
//
// A few slow heads cost nothing while the other workers serve the pages (a
// client on a busy machine may connect well before it sends), so heads are
// held to the deadline only while head_waits_tolerated workers or more have
// waited for theirs half of it.
//
// civetweb tells when a worker takes a connection (init_connection), but not
// which one: the socket is known only once the head has come. So while that
// many workers wait, the web port's sockets are looked at every
// head_look_interval. A socket whose head has not come and that holds
// nothing unread is being read by a worker that waits (a connection that
// still waits for a worker keeps what its client sent unread); one seen so
// for the other half of the deadline is overdue.
#include <chrono>
#include <cstddef>
#include <map>

#include "backend/web/connection_socket.h"
#include "common/capped_log.h"

struct mg_connection;

namespace orv {

// A page sends its request head whole at once, over the loopback.
inline constexpr std::chrono::milliseconds head_deadline{1000};
inline constexpr std::chrono::milliseconds head_look_interval{250};
// Of civetweb's 128 workers.
inline constexpr std::size_t head_waits_tolerated = 16;

// The connections of the web port whose workers wait for their heads. Used
// under the body pace watcher's mutex (body_pace.h), which runs the looks.
class pending_heads {
public:
    using clock = std::chrono::steady_clock;

    // The port whose connections are looked at; none are before it is set.
    void watch_port(int port) { port_ = port; }
    // A worker took `connection` (civetweb's init_connection).
    void opened(const mg_connection *connection, clock::time_point now);
    // Its head has come (begin_request): its socket is known, and left alone
    // until it closes.
    void arrived(const mg_connection *connection);
    // Its connection is closing. True when its head never came and its
    // reading side was shut for that: civetweb then reads the end of the
    // stream and, when it had read nothing before, closes without a word.
    bool closed(const mg_connection *connection);

    // When to look at the sockets next; time_point::max() while fewer than
    // head_waits_tolerated workers have waited half the deadline.
    clock::time_point next_look() const;
    // Looks at the web port's sockets, and shuts the reading side of those
    // whose head is overdue.
    void look(clock::time_point now);

private:
    int port_ = 0;
    std::map<const mg_connection *, clock::time_point> waiting_; // since the worker took it
    std::map<const mg_connection *, connection_ends> arrived_;
    struct idle_socket {
        clock::time_point since; // first seen without a head and with nothing unread
        bool shut = false;
    };
    std::map<connection_ends, idle_socket> idle_;
    clock::time_point last_look_{};
    // Clients that keep connecting again would otherwise log at every look.
    capped_log cuts_logged_{10, std::chrono::minutes(1)};
};

} // namespace orv
