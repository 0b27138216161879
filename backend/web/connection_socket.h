#pragma once
// The sockets requests arrived on. civetweb hands out no descriptor, so they
// are found among the process's open descriptors (/proc/self/fd) by their two
// ends: the request's remote address and port, and the port it was served on.
#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

struct mg_request_info;

namespace orv {

struct connection_ends {
    std::uint32_t remote_host = 0; // IPv4, network order
    int remote_port = 0;
    int local_port = 0;

    friend bool operator==(const connection_ends &, const connection_ends &) = default;
    friend auto operator<=>(const connection_ends &, const connection_ends &) = default;
};

// The ends of the request's connection; nullopt when its remote address is
// not IPv4 (the server listens on an IPv4 address only).
std::optional<connection_ends> ends_of(const mg_request_info *info);

// The descriptor of each connection, -1 where none matches, found in one
// pass over the descriptors. Valid while each request's callback runs:
// civetweb closes a connection only after its callback has returned.
std::vector<int> connection_sockets(const std::vector<connection_ends> &connections);

// A connection accepted on one of the server's ports.
struct served_socket {
    int descriptor = -1;
    connection_ends ends;
    int unread = 0; // bytes that came and have not been read yet
};

// Every connection whose local port is `local_port`, found in one pass over
// the descriptors. Valid while civetweb cannot close them (see above).
std::vector<served_socket> sockets_on_port(int local_port);

} // namespace orv
