#include "backend/web/head_deadline.h"

#include <civetweb.h>

#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <vector>

#include "common/logger.h"

namespace orv {

void pending_heads::opened(const mg_connection *connection, clock::time_point now) {
    waiting_[connection] = now;
    arrived_.erase(connection);
}

void pending_heads::arrived(const mg_connection *connection) {
    waiting_.erase(connection);
    if (const auto ends = ends_of(mg_get_request_info(connection)))
        arrived_[connection] = *ends;
}

bool pending_heads::closed(const mg_connection *connection) {
    const bool head_awaited = waiting_.erase(connection) > 0;
    arrived_.erase(connection);
    if (!head_awaited)
        return false;
    // civetweb knows the client's address from the accept on.
    const auto ends = ends_of(mg_get_request_info(connection));
    if (!ends)
        return false;
    const auto seen = idle_.find(*ends);
    if (seen == idle_.end())
        return false;
    // A later connection from the same client port is another one.
    const bool shut = seen->second.shut;
    idle_.erase(seen);
    return shut;
}

pending_heads::clock::time_point pending_heads::next_look() const {
    if (waiting_.size() < head_waits_tolerated || port_ == 0)
        return clock::time_point::max();
    // Looks begin once that many workers have waited half the deadline.
    std::vector<clock::time_point> since;
    since.reserve(waiting_.size());
    for (const auto &[connection, time] : waiting_)
        since.push_back(time);
    const auto last_tolerated = since.begin() + (head_waits_tolerated - 1);
    std::nth_element(since.begin(), last_tolerated, since.end());
    return std::max(*last_tolerated + head_deadline / 2, last_look_ + head_look_interval);
}

void pending_heads::look(clock::time_point now) {
    last_look_ = now;
    std::set<connection_ends> with_head;
    for (const auto &[connection, ends] : arrived_)
        with_head.insert(ends);
    std::map<connection_ends, idle_socket> idle;
    int shut = 0;
    for (const served_socket &socket : sockets_on_port(port_)) {
        if (with_head.count(socket.ends))
            continue;
        const auto seen = idle_.find(socket.ends);
        if (seen == idle_.end() && socket.unread > 0)
            continue; // still waits for a worker, or its worker is about to read
        idle_socket &state = idle[socket.ends];
        state = seen == idle_.end() ? idle_socket{now} : seen->second;
        if (!state.shut && now - state.since >= head_deadline / 2) {
            // Still open: civetweb closes a connection only after its close
            // callback (closed()), which waits for the mutex held here.
            ::shutdown(socket.descriptor, SHUT_RD);
            state.shut = true;
            ++shut;
        }
    }
    idle_ = std::move(idle);
    if (shut > 0)
        cuts_logged_.log("Request head too slow: " + std::to_string(shut) +
                         " connections cut whose head had not come within " +
                         std::to_string(head_deadline.count()) + " ms");
}

} // namespace orv
