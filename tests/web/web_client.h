#pragma once
// A plain-socket client of the backend's web port for the tests: raw HTTP
// requests and replies, and a websocket that collects the texts it receives.
// Every wait is bounded.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovo_test {

using namespace std::chrono_literals;

struct http_reply {
    std::string raw; // everything the server sent
    int status = -1;
    std::map<std::string, std::string> headers; // names as sent
    std::string body;
};

// Sends `request` as it stands to 127.0.0.1:port and reads until the server
// closes (it answers HTTP/1.0 without keep-alive). nullopt on timeout.
std::optional<http_reply> send_raw(const std::string &request,
                                   std::chrono::milliseconds timeout = 10s, int port = 8080);

// A request with Host 127.0.0.1:8080, Content-Length and `extra_headers`
// (each "Name: value").
http_reply request(const std::string &method, const std::string &path, const std::string &body = "",
                   const std::vector<std::string> &extra_headers = {});

// Waits, bounded, until GET /api/version/ answers.
bool wait_for_web_port(std::chrono::milliseconds timeout = 20s);

// Waits, bounded, until the load queued at start has run (its request row is
// gone): until then routes that change tables answer 503 "loading". The
// bound is generous because a loaded machine may take a while to get there.
bool wait_for_working_copy(std::chrono::milliseconds timeout = 60s);

class websocket_client {
public:
    // Connects and upgrades on `path`; `origin` is sent when not empty.
    explicit websocket_client(const std::string &path = "/ws", const std::string &origin = "");
    ~websocket_client();
    websocket_client(const websocket_client &) = delete;
    websocket_client &operator=(const websocket_client &) = delete;

    bool connected() const { return fd_ >= 0 && upgraded_; }
    const std::string &handshake_reply() const { return handshake_; }
    // The next text frame; nullopt on timeout or when the server closed.
    std::optional<std::string> next_text(std::chrono::milliseconds timeout = 10s);
    // Texts until one equals (or, for the events message, starts with) `wanted`.
    std::optional<std::string> wait_for(const std::string &wanted,
                                        std::chrono::milliseconds timeout = 10s,
                                        bool prefix = false);
    // True when the server closed the connection (or sent a close frame) within the timeout.
    bool wait_closed(std::chrono::milliseconds timeout = 10s);
    void close_now();

private:
    bool read_some(std::chrono::milliseconds timeout);
    int fd_ = -1;
    bool upgraded_ = false;
    bool closed_ = false;
    std::string handshake_;
    std::string buffer_;
};

} // namespace tovo_test
