#include "driver/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "common/logger.h"

namespace {

sockaddr_in make_address(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

bool set_non_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_flag(int fd, int option) {
    const int one = 1;
    return setsockopt(fd, SOL_SOCKET, option, &one, sizeof one) == 0;
}

// poll() with an absolute deadline so that signals do not stretch the wait;
// poll rather than select because a busy backend may hold descriptors past
// FD_SETSIZE. What is left is rounded up: rounded down, the wait would end
// before its deadline.
int poll_until(pollfd &p, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

} // namespace

int CSocket::Create(uint32_t address, uint16_t port, int type, bool broadcast, bool non_blocking) {
    // Asking for non-blocking mode at creation spares two calls per socket;
    // the Mirel device opens one for every exchange.
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    // Address reuse only for a datagram socket that must have its fixed port.
    // On a socket bound to port 0 it lets the kernel hand out a port that
    // another live socket still holds, whose replies then reach the newer one.
    const bool fixed_port = type != kStream && port != 0;
    bool ok =
        (!fixed_port || set_flag(fd, SO_REUSEADDR)) && (!broadcast || set_flag(fd, SO_BROADCAST));
    if (ok) {
        const sockaddr_in sa = make_address(address, port);
        const auto *generic = reinterpret_cast<const sockaddr *>(&sa);
        ok = type == kStream ? ConnectWithTimeout(fd, generic, sizeof sa) == 0
                             : bind(fd, generic, sizeof sa) == 0;
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int CSocket::ConnectWithTimeout(int fd, const sockaddr *address, socklen_t address_length) {
    if (!set_non_blocking(fd))
        return -1;
    if (connect(fd, address, address_length) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return -1;

    pollfd p{fd, POLLIN | POLLOUT | POLLPRI, 0};
    const int ready = poll_until(p, kConnectTimeoutMs);
    if (ready == 0) {
        log_message("select() timed out...");
        return -1;
    }
    if (ready < 0) {
        log_message("select() failed.");
        return -1;
    }
    if (p.revents & POLLPRI) {
        log_message("Cannot connect...");
        return -1;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -1;
    if (error != 0) {
        log_printf("Cannot connect. getsockopt returned errno %d", error);
        return -1;
    }
    return 0;
}

int CSocket::Close(int fd) {
    return ::close(fd);
}

long CSocket::SendTo(int fd, const void *data, size_t length, uint32_t address, uint16_t port) {
    const sockaddr_in sa = make_address(address, port);
    return sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&sa),
                  sizeof sa);
}

long CSocket::RecvFrom(int fd, void *buffer, size_t buffer_size, uint32_t *sender) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const long n =
        recvfrom(fd, buffer, buffer_size, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
    if (n >= 0 && sender != nullptr)
        *sender = ntohl(from.sin_addr.s_addr);
    return n;
}

long CSocket::Send(int fd, const void *data, size_t length) {
    if (fd == -1)
        return -1;
    return send(fd, data, length, MSG_NOSIGNAL);
}

long CSocket::RecvWithTimeout(int fd, void *buffer, size_t buffer_size, bool *timed_out) {
    *timed_out = false;
    if (fd == -1)
        return -1;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll_until(p, kReceiveTimeoutMs);
    if (ready < 0) {
        log_message("error on select, errno: " + std::to_string(errno));
        return -1;
    }
    if (ready == 0) {
        log_message("Select has timed out, no data available");
        *timed_out = true;
        return -1;
    }
    return recv(fd, buffer, buffer_size, 0);
}

int CSocket::WaitReadable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll_until(p, timeout_ms);
    if (ready < 0)
        return -1;
    return ready == 0 ? 0 : 1;
}
