#include "common/control_server.h"

#include "common/logger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string errno_text(int e) {
    return "errno: " + std::to_string(e) + " msg: " + std::strerror(e);
}

void close_descriptor(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1; // never close a number that someone else may have been given since
}

} // namespace

control_server::control_server(int port) : port_(port) {}

control_server::~control_server() {
    close();
}

int control_server::open(int port) {
    port_ = port;
    // Writing to a client that has gone away must not end the process.
    sigset_t only_sigpipe;
    sigemptyset(&only_sigpipe);
    sigaddset(&only_sigpipe, SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &only_sigpipe, nullptr);

    close_descriptor(listening_);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(fd, listen_backlog) == 0) {
            listening_ = fd;
            return listening_;
        }
    }
    const int e = errno;
    log_message("Failed create server socket: " + errno_text(e));
    close_descriptor(fd);
    return -1;
}

int control_server::reopen() {
    close_accepted();
    close_descriptor(listening_);
    return open(port_);
}

void control_server::close() {
    close_accepted();
    close_descriptor(listening_);
}

void control_server::close_accepted() {
    close_descriptor(accepted_);
}

control_server::wait_result control_server::wait(int wake_fd,
                                                 std::chrono::milliseconds timeout) const {
    if (listening_ < 0)
        return wait_result::connection;
    pollfd fds[2] = {{listening_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, static_cast<int>(timeout.count()));
    if (ready <= 0)
        return wait_result::timed_out; // EINTR counts as a timeout: the caller looks again
    if (count == 2 && fds[1].revents != 0)
        return wait_result::woken;
    return wait_result::connection;
}

std::optional<std::string> control_server::receive() {
    close_accepted();
    const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        // The client gave up between poll and accept, or a signal came: no
        // connection, nothing wrong with the listener.
        if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EINTR)
            return std::nullopt;
        log_message("Failed accept: " + errno_text(e));
        close_descriptor(listening_);
        throw accept_error("accept failed: " + errno_text(e));
    }
    accepted_ = fd;
    return read_request(fd);
}

std::string control_server::read_request(int fd) const {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + read_timeout;
    std::string request;
    char chunk[read_chunk_bytes];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        pollfd readable{fd, POLLIN, 0};
        const int ready =
            left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ""; // silent client or poll failure: an empty request
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return "";
        }
        request.append(chunk, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof chunk)
            return request;
        // Longer than any command: keep one byte more than the cap (so it can
        // never equal a command) and stop reading.
        if (request.size() > max_request_bytes)
            return request.substr(0, max_request_bytes + 1);
    }
}

void control_server::reply(const std::string &text) {
    if (accepted_ >= 0)
        ::send(accepted_, text.data(), text.size(), MSG_NOSIGNAL);
    close_accepted();
}
