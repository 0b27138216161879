/*
 * Opens short loopback TCP connections and exchanges text over them, bounded in time and size.
 * connect_local returns a non-blocking socket, so every read waits in poll against a deadline.
 * send_and_receive and receive_all end a reply at its first short chunk,
 * send_and_receive_until_closed at the peer's close, and both stop near max_reply_bytes. The
 * caller owns the socket and frees it with close_socket, which also accepts connect_local's -1.
 */
#include "frontend/local_sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int milliseconds_left(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    // poll takes a negative timeout as "wait forever", so a deadline already passed gives 0, a
    // check that returns at once.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline; false on timeout or error.
bool wait_for(int fd, short events, clock_type::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, milliseconds_left(deadline));
        // An interrupted poll is retried with the time left recomputed, so signals never stretch
        // the wait past the deadline.
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

// Where a reply ends: at its first short chunk, or where the peer closes.
enum class reply_end { short_chunk, peer_close };

// Reads chunks until the reply ends, the deadline passes (what came is
// kept) or max_reply_bytes have arrived; "" on a read error.
std::string receive_until(int socket, clock_type::time_point deadline, reply_end end) {
    std::string reply;
    char chunk[local_socket::chunk_bytes];
    // The size is checked before each read, so a reply may pass the cap by less than one chunk:
    // 65535 bytes plus a 512-byte chunk gives 66047.
    while (reply.size() < local_socket::max_reply_bytes) {
        if (!wait_for(socket, POLLIN, deadline))
            break; // silent peer: keep what came
        // poll may report the socket readable while recv still finds nothing; MSG_DONTWAIT turns
        // that into EAGAIN, and the loop polls again.
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return "";
        }
        if (n == 0)
            break;
        reply.append(chunk, static_cast<std::size_t>(n));
        // A 1300-byte reply that is all waiting is read as 512, 512 and 276 bytes and ends at the
        // third; a reply whose length is a multiple of 512 ends only at the peer's close or the
        // deadline.
        if (end == reply_end::short_chunk && static_cast<std::size_t>(n) < sizeof chunk)
            break;
    }
    return reply;
}

} // namespace

int connect_local(int port, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in address = loopback_address(port);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // A non-blocking connect finishes later: writability shows that it ended, SO_ERROR whether it
    // succeeded. On a timeout rc stays nonzero and the socket is closed.
    if (rc != 0 && errno == EINPROGRESS) {
        if (wait_for(fd, POLLOUT, clock_type::now() + timeout)) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            rc = error == 0 ? 0 : -1;
        }
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool port_is_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = loopback_address(port);
    const bool bound =
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

std::string send_and_receive(int socket, const std::string &text) {
    if (socket < 0)
        return "";
    // The socket is non-blocking; a request of a few bytes always fits.
    (void)::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    return receive_all(socket);
}

std::string receive_all(int socket) {
    if (socket < 0)
        return "";
    return receive_until(socket, clock_type::now() + local_socket::receive_timeout,
                         reply_end::short_chunk);
}

std::string send_and_receive_until_closed(int socket, const std::string &text,
                                          clock_type::time_point deadline) {
    if (socket < 0)
        return "";
    (void)::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    return receive_until(socket, deadline, reply_end::peer_close);
}

void close_socket(int socket) {
    if (socket >= 0)
        ::close(socket);
}
