#include "common/control_server.h"

#include "common/logger.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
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
    // A client that has gone away cannot end the process: replies are sent
    // with MSG_NOSIGNAL, so the calling thread's signal mask is left alone
    // (the stop signals must still reach the program).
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
    for (pending &connection : pending_)
        ::close(connection.fd);
    pending_.clear();
    for (complete &connection : complete_)
        ::close(connection.fd);
    complete_.clear();
    for (lingering &connection : lingering_)
        ::close(connection.fd);
    lingering_.clear();
}

void control_server::close_accepted() {
    close_descriptor(accepted_);
}

bool control_server::read_available(pending &connection) {
    char chunk[read_chunk_bytes];
    for (;;) {
        const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return false;           // the rest is still on its way
            connection.request.clear(); // a failed read: an empty request
            return true;
        }
        connection.request.append(chunk, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof chunk)
            return true;
        // Longer than any command: keep one byte more than the cap (so it can
        // never equal a command) and stop reading.
        if (connection.request.size() > max_request_bytes) {
            connection.request.resize(max_request_bytes + 1);
            return true;
        }
    }
}

void control_server::settle(clock::time_point now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->deadline <= now) {
            // Silent for too long: its request counts as empty.
            complete_.push_back({it->fd, std::string()});
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

bool control_server::discard_available(int fd) {
    char chunk[read_chunk_bytes * 8];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

void control_server::close_lingering(clock::time_point now) {
    for (auto it = lingering_.begin(); it != lingering_.end();) {
        if (it->deadline <= now || discard_available(it->fd)) {
            ::close(it->fd);
            it = lingering_.erase(it);
        } else {
            ++it;
        }
    }
}

control_server::wait_result control_server::wait(int wake_fd, std::chrono::milliseconds timeout) {
    if (listening_ < 0 || !complete_.empty())
        return wait_result::connection;
    const auto until = clock::now() + timeout;
    std::vector<pollfd> fds;
    for (;;) {
        // A negative descriptor is skipped by poll: with the pending list
        // full, new connections wait in the backlog.
        fds.assign({{pending_.size() < max_pending_connections ? listening_ : -1, POLLIN, 0},
                    {wake_fd, POLLIN, 0}});
        auto wake_at = until;
        for (const pending &connection : pending_) {
            fds.push_back({connection.fd, POLLIN, 0});
            wake_at = std::min(wake_at, connection.deadline);
        }
        for (const lingering &connection : lingering_) {
            fds.push_back({connection.fd, POLLIN, 0});
            wake_at = std::min(wake_at, connection.deadline);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - clock::now());
        const int ready = ::poll(fds.data(), fds.size(),
                                 static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready < 0 && errno != EINTR)
            return wait_result::timed_out; // the caller looks again
        // From the back, so that erasing keeps the earlier indexes valid.
        for (std::size_t i = pending_.size(); i-- > 0;) {
            if (ready <= 0 || fds[2 + i].revents == 0 || !read_available(pending_[i]))
                continue;
            complete_.push_back({pending_[i].fd, std::move(pending_[i].request)});
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        const auto now = clock::now();
        settle(now);
        close_lingering(now);
        if (!complete_.empty() || (ready > 0 && fds[0].revents != 0))
            return wait_result::connection;
        if (ready > 0 && fds[1].revents != 0)
            return wait_result::woken;
        if (now >= until)
            return wait_result::timed_out;
    }
}

std::optional<std::string> control_server::receive() {
    close_accepted();
    if (complete_.empty()) {
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
        pending connection{fd, clock::now() + read_timeout, std::string()};
        if (read_available(connection))
            complete_.push_back({fd, std::move(connection.request)});
        else
            pending_.push_back(std::move(connection));
    }
    if (complete_.empty())
        return std::nullopt;
    complete next = std::move(complete_.front());
    complete_.pop_front();
    accepted_ = next.fd;
    accepted_overlong_ = is_overlong(next.request);
    return std::move(next.request);
}

void control_server::reply(const std::string &text) {
    if (accepted_ < 0)
        return;
    ::send(accepted_, text.data(), text.size(), MSG_NOSIGNAL);
    if (accepted_overlong_ && lingering_.size() < max_pending_connections) {
        // The reply goes first and the end of our side with it; the rest of
        // the request is read away in wait() until the client closes.
        ::shutdown(accepted_, SHUT_WR);
        if (!discard_available(accepted_)) {
            lingering_.push_back({accepted_, clock::now() + read_timeout});
            accepted_ = -1;
            return;
        }
    }
    close_accepted();
}
