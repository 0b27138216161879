#pragma once
// A plain-socket client of the backend's web port for the tests: raw HTTP
// requests and replies, and a websocket that collects the texts it receives.
// Every wait is bounded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
// (each "Name: value"); status -1 when no whole reply came within `timeout`.
http_reply request(const std::string &method, const std::string &path, const std::string &body = "",
                   const std::vector<std::string> &extra_headers = {},
                   std::chrono::milliseconds timeout = 10s);

// `text` as a JSON string, quotes included, escaped as the backend's own
// JSON is: for a body that carries a whole text (a project to import).
std::string json_string(const std::string &text);

// The `id` of a row reply, found without parsing the whole reply (one that
// carries a body of megabytes takes seconds to parse); "" when it has none.
std::string id_of_row_reply(const std::string &body);

// Imports `project` (a configuration text) through a `requests` row and waits
// for the import to end, at most `timeout`: "done", "fail", "answered N" when
// the row was not taken, "not finished", or "gone" as soon as `running`
// (when given) says the backend has ended.
std::string import_project(const std::string &project, std::chrono::milliseconds timeout = 180s,
                           const std::function<bool()> &running = {});

// Waits, bounded, until GET /api/version/ answers.
bool wait_for_web_port(std::chrono::milliseconds timeout = 20s);

// Waits, bounded, until the load queued at start has run (its request row is
// gone): until then routes that change tables answer 503 "loading". The
// bound is generous because a loaded machine may take a while to get there.
bool wait_for_working_copy(std::chrono::milliseconds timeout = 60s);

// A connection that sends its request in parts, for requests that arrive
// slowly or never whole.
class raw_connection {
public:
    raw_connection(); // to 127.0.0.1:8080
    ~raw_connection();
    raw_connection(const raw_connection &) = delete;
    raw_connection &operator=(const raw_connection &) = delete;

    bool send(const std::string &data);
    // Ends what this side sends (the server reads the end of the stream)
    // while the reply can still be read.
    void finish_sending();
    // The reply, once it has arrived whole (as long as its Content-Length
    // says) or the server has closed the connection within `timeout`;
    // nullopt until then (what arrived is kept for the next call). The
    // server may keep a connection whose body it refused open until the
    // announced body has arrived.
    std::optional<http_reply> reply(std::chrono::milliseconds timeout);
    // The reply's status code once its status line has arrived, reading no
    // more of the reply than came with it: a client that stops reading there.
    std::optional<int> status(std::chrono::milliseconds timeout);
    void close_now();

    // For a client that keeps many connections going from one thread, none
    // waiting: how much of `data` the socket took at once (0 when its buffer
    // is full), or -1 once the connection is gone.
    long send_now(std::string_view data);
    // Reads what has arrived, without waiting; false once the server has
    // closed the connection (what came before is kept).
    bool read_now();
    // Everything the server sent so far.
    const std::string &received() const { return received_; }

private:
    int fd_ = -1;
    std::string received_;
};

// The head of one frame as a browser sends it (masked, with a mask of zeros)
// announcing `length` bytes of payload.
std::string websocket_frame_head(std::uint64_t length, int opcode = 1, bool final = true);

// An upgrade request as a page, or a client posing as one, may send it.
struct upgrade_request {
    std::string path = "/ws";
    std::string origin;               // sent when not empty
    std::vector<std::string> headers; // each "Name: value", behind the usual ones
    std::string with_head;            // sent with the head, in the same write
    // Sent on its own once the head has gone and no answer has come within
    // 300 ms, so that the server reads the head alone first.
    std::string after_head;
};

class websocket_client {
public:
    // Connects and upgrades on `path`; `origin` is sent when not empty, and
    // `sent_with_request` right behind the request, before any answer.
    explicit websocket_client(const std::string &path = "/ws", const std::string &origin = "",
                              const std::string &sent_with_request = "");
    explicit websocket_client(const upgrade_request &request);
    ~websocket_client();
    websocket_client(const websocket_client &) = delete;
    websocket_client &operator=(const websocket_client &) = delete;

    bool connected() const { return fd_ >= 0 && upgraded_; }
    // True once the server has closed the page (or sent a close frame).
    bool closed() const { return closed_; }
    const std::string &handshake_reply() const { return handshake_; }
    // The status code of the handshake reply; -1 when none came.
    int handshake_status() const;
    // The next text frame; nullopt on timeout or when the server closed.
    std::optional<std::string> next_text(std::chrono::milliseconds timeout = 10s);
    // Texts until one equals (or, for the events message, starts with) `wanted`.
    std::optional<std::string> wait_for(const std::string &wanted,
                                        std::chrono::milliseconds timeout = 10s,
                                        bool prefix = false);
    // True when the server closed the connection (or sent a close frame) within the timeout.
    bool wait_closed(std::chrono::milliseconds timeout = 10s);
    void close_now();
    // Sends one frame as a browser does (masked): opcode 1 starts a text
    // message, 0 continues one; `final` ends the message. False when the
    // connection would not take it.
    bool send_frame(const std::string &payload, int opcode = 1, bool final = true);
    // Sends `bytes` as they are (a frame's head, part of a payload); false
    // when the connection did not take them within `timeout`.
    bool send_bytes(const std::string &bytes, std::chrono::milliseconds timeout = 10s);
    // The status code of the close frame the server sent, once one arrived.
    std::optional<int> close_code() const { return close_code_; }

private:
    bool read_some(std::chrono::milliseconds timeout);
    int fd_ = -1;
    bool upgraded_ = false;
    bool closed_ = false;
    std::string handshake_;
    std::string buffer_;
    std::optional<int> close_code_;
};

} // namespace tovo_test
