#pragma once
// A one-request-per-connection text server on 127.0.0.1: the client sends its
// request without terminator, the server answers one text and closes. The
// backend serves it on 27027; the front end on its own remote-control port.
//
// A request ends with the first read shorter than 512 bytes (or the end of
// the stream). A client that stays silent cannot hold the server: the
// connections still sending are read side by side, each given read_timeout
// from its accept, after which its request counts as empty; meanwhile the
// others are answered. A request longer than max_request_bytes is cut just
// past it, so it never equals a command (see is_overlong). What such a client
// still sends after the reply is read and discarded until it closes, for at
// most read_timeout: closing a socket with unread data would reset the
// connection, and the client would never see its reply.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class control_server {
public:
    static constexpr std::size_t read_chunk_bytes = 512;
    static constexpr std::size_t max_request_bytes = 4096;
    static constexpr std::chrono::seconds read_timeout{5};
    static constexpr int listen_backlog = 10;
    // Connections still sending that are read at once; more wait in the
    // listener's backlog.
    static constexpr std::size_t max_pending_connections = 32;

    explicit control_server(int port);
    ~control_server();
    control_server(const control_server &) = delete;
    control_server &operator=(const control_server &) = delete;

    // Binds and listens on 127.0.0.1:port; the listening socket, or -1 (logged
    // "Failed create server socket: errno: E msg: S").
    int open(int port);
    // Closes what is open and opens the listener again on the stored port.
    int reopen();
    // Closes the listening socket (and a connection still open).
    void close();

    enum class wait_result { connection, woken, timed_out };
    // Waits until a connection is pending or a request is complete, `wake_fd`
    // (-1: none) is readable, or the timeout passes; reads what the
    // connections still sending have sent meanwhile. Without a listening
    // socket it answers `connection` at once, so that receive() reports the
    // failure.
    wait_result wait(int wake_fd, std::chrono::milliseconds timeout);

    // The next complete request, whose connection the next reply() answers;
    // call it once wait() answered `connection` (nothing here blocks).
    // Accepts a pending connection when no request is complete yet; nullopt
    // when none is complete after that. Throws accept_error (after logging
    // "Failed accept: errno: E msg: S" and closing the listener) when accept
    // fails. A failed or timed-out read gives "".
    std::optional<std::string> receive();

    // Sends the text and closes the accepted connection (an overlong one
    // only after the rest of its request has been read and discarded).
    void reply(const std::string &text);

    // True for a request that was longer than max_request_bytes.
    static bool is_overlong(const std::string &request) {
        return request.size() > max_request_bytes;
    }

    int listening_socket() const { return listening_; }
    int port() const { return port_; }

    struct accept_error : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

private:
    using clock = std::chrono::steady_clock;
    // A connection whose request is still arriving.
    struct pending {
        int fd;
        clock::time_point deadline;
        std::string request;
    };
    // A connection whose request is complete, waiting for its reply.
    struct complete {
        int fd;
        std::string request;
    };
    // An answered connection whose client was still sending: read and
    // discarded until it closes or the deadline passes.
    struct lingering {
        int fd;
        clock::time_point deadline;
    };

    void close_accepted();
    // Reads what has arrived; true once the request is complete.
    bool read_available(pending &connection);
    // Moves complete requests (and silent ones past their deadline) on.
    void settle(clock::time_point now);
    // Reads and discards what a lingering connection sent; true once it is
    // over (closed by the client or failed).
    static bool discard_available(int fd);
    void close_lingering(clock::time_point now);

    int listening_ = -1;
    int accepted_ = -1;
    bool accepted_overlong_ = false;
    int port_;
    std::vector<pending> pending_;
    std::deque<complete> complete_;
    std::vector<lingering> lingering_;
};
