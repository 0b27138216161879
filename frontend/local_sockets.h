#pragma once
// Short TCP exchanges with the local servers the front end talks to: the
// backend's web server (8080) and control port (27027) and the front end's own
// remote-control port (27028). Every call is bounded in time and size, so a
// backend that accepts and then never answers cannot hold the front end.
#include <chrono>
#include <cstddef>
#include <string>

namespace local_socket {

// A connect that the peer's full backlog would otherwise hold for minutes.
inline constexpr std::chrono::milliseconds connect_timeout{5000};
// How long a reply may take in all; what arrived by then is kept.
inline constexpr std::chrono::milliseconds receive_timeout{5000};
// Replies are read in chunks of this size; a shorter chunk ends the reply.
inline constexpr std::size_t chunk_bytes = 512;
// A start page is a few KiB; more than this is never needed to find its status line.
inline constexpr std::size_t max_reply_bytes = 64 * 1024;

} // namespace local_socket

// A socket connected to 127.0.0.1:port within `timeout`, or -1.
int connect_local(int port, std::chrono::milliseconds timeout = local_socket::connect_timeout);
// True when 127.0.0.1:port can be bound (SO_REUSEADDR); nothing listens after.
bool port_is_free(int port);
// Sends the text in one send (no terminator added) and answers receive_all.
// On -1 it answers "".
std::string send_and_receive(int socket, const std::string &text);
// Reads 512-byte chunks until one is shorter. A read error answers "" even
// when chunks had arrived; running out of time keeps what arrived.
std::string receive_all(int socket);
// For a server that closes the connection after its reply (HTTP with
// "Connection: close"): sends the text, then reads until the peer closes,
// until `deadline` or until max_reply_bytes; what arrived by then, "" on a
// read error or on -1.
std::string send_and_receive_until_closed(int socket, const std::string &text,
                                          std::chrono::steady_clock::time_point deadline);
void close_socket(int socket);
