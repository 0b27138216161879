#pragma once
// A one-request-per-connection text server on 127.0.0.1: the client sends its
// request without terminator, the server answers one text and closes. The
// backend serves it on 27027; the front end on its own remote-control port.
//
// A request ends with the first read shorter than 512 bytes (or the end of
// the stream). A client that stays silent cannot hold the server: reading
// gives up after read_timeout and the request counts as empty. A request
// longer than max_request_bytes is cut there, so it never equals a command.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

class control_server {
public:
    static constexpr std::size_t read_chunk_bytes = 512;
    static constexpr std::size_t max_request_bytes = 4096;
    static constexpr std::chrono::seconds read_timeout{5};
    static constexpr int listen_backlog = 10;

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
    // Waits until a connection is pending, `wake_fd` (-1: none) is readable,
    // or the timeout passes. Without a listening socket it answers
    // `connection` at once, so that receive() reports the failure.
    wait_result wait(int wake_fd, std::chrono::milliseconds timeout) const;

    // Accepts one connection and reads its request; call it once wait()
    // answered `connection` (the listener never blocks). nullopt when no
    // connection was pending after all. Throws accept_error (after logging
    // "Failed accept: errno: E msg: S" and closing the listener) when accept
    // fails. A failed or timed-out read gives "".
    std::optional<std::string> receive();

    // Sends the text and closes the accepted connection.
    void reply(const std::string &text);

    int listening_socket() const { return listening_; }
    int port() const { return port_; }

    struct accept_error : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

private:
    void close_accepted();
    std::string read_request(int fd) const;

    int listening_ = -1;
    int accepted_ = -1;
    int port_;
};
