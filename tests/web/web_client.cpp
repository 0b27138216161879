/*
 * Lets tests talk to the backend over loopback TCP. request builds HTTP/1.1 text, send_raw sends
 * it and reads until the server closes, and parse_reply splits the raw bytes into status, headers
 * and body. import_project, wait_for_web_port and wait_for_working_copy repeat requests until a
 * condition holds or a deadline passes. raw_connection keeps one socket open for partial sends and
 * step-by-step reads, with the bytes gathered in received_. websocket_client performs the upgrade
 * in its constructor, then decodes server frames from buffer_, answering pings and recording a
 * close. Blocking reads all go through read_until_deadline, which makes one poll and at most one
 * recv per call.
 */
#include "tests/web/web_client.h"

#include "backend/web/compact_json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tovo_test {
namespace {

using clock_type = std::chrono::steady_clock;

int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may write only part of the data. MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE, and a zero result also stops the loop.
bool send_all(int fd, const std::string &data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads what arrives within the remaining time; false on timeout, true on
// data or end of stream (`eof` tells which).
bool read_until_deadline(int fd, std::string &out, clock_type::time_point deadline, bool &eof) {
    eof = false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0)
        return false;
    // A poll error counts the same as a timeout. A recv error below is reported as end of stream,
    // like an orderly close.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    // Larger replies arrive over several calls, 64 KiB at most each time.
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        eof = true;
        return true;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// The head is everything before the first blank line. Without one, the whole reply is head and the
// body is empty.
void parse_reply(http_reply &reply) {
    const std::size_t end = reply.raw.find("\r\n\r\n");
    const std::string head = reply.raw.substr(0, end);
    reply.body = end == std::string::npos ? "" : reply.raw.substr(end + 4);
    // The status is the number after the first space, so "HTTP/1.1 404 Not Found" gives 404; with
    // no space the status is left unchanged.
    const std::size_t first_space = head.find(' ');
    if (first_space != std::string::npos)
        reply.status = std::atoi(head.c_str() + first_space + 1);
    // Header lines start after the status line. Lines without a colon are skipped, names keep the
    // case the server sent, and a repeated name keeps its last value.
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
        const std::size_t next = head.find("\r\n", line + 2);
        const std::string text =
            head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
        const std::size_t colon = text.find(':');
        if (colon != std::string::npos) {
            std::size_t value = colon + 1;
            while (value < text.size() && text[value] == ' ')
                ++value;
            reply.headers[text.substr(0, colon)] = text.substr(value);
        }
        line = next;
    }
}

} // namespace

// A reply counts only when the server closes the connection before the deadline, so a kept-alive
// connection ends in a timeout. Returns nullopt on connect failure, send failure or timeout.
std::optional<http_reply> send_raw(const std::string &request, std::chrono::milliseconds timeout,
                                   int port) {
    const int fd = connect_local(port);
    if (fd < 0)
        return std::nullopt;
    http_reply reply;
    const auto deadline = clock_type::now() + timeout;
    // A failed send skips the read loop and leaves eof false, which gives nullopt.
    bool ok = send_all(fd, request);
    bool eof = false;
    while (ok && !eof)
        ok = read_until_deadline(fd, reply.raw, deadline, eof);
    ::close(fd);
    if (!eof)
        return std::nullopt;
    parse_reply(reply);
    return reply;
}

// Content-Length is sent for any body and always for POST and PUT, so an empty POST carries
// "Content-Length: 0". Any failure returns a default-constructed http_reply instead of an error.
http_reply request(const std::string &method, const std::string &path, const std::string &body,
                   const std::vector<std::string> &extra_headers,
                   std::chrono::milliseconds timeout) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
    for (const auto &header : extra_headers)
        text += header + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    auto reply = send_raw(text, timeout);
    if (!reply)
        return http_reply{};
    return *reply;
}

// Quotes with the backend's own JSON string writer, so request bodies use the escaping the server
// produces.
std::string json_string(const std::string &text) {
    std::string quoted;
    orv::append_json_string(quoted, text);
    return quoted;
}

// Matches the pretty form with a blank after the colon, as the row writer emits it, and takes the
// first such id. With no key it returns an empty string; with no closing quote it takes the rest
// of the body.
std::string id_of_row_reply(const std::string &body) {
    const std::string key = "\"id\": \"";
    const std::size_t at = body.find(key);
    if (at == std::string::npos)
        return "";
    const std::size_t start = at + key.size();
    return body.substr(start, body.find('"', start) - start);
}

// Posts an import_config request, then polls its row. It returns "done" when the row is gone,
// "fail" when it is marked failed, "gone" when running reports false, and "not finished" at the
// deadline.
std::string import_project(const std::string &project, std::chrono::milliseconds timeout,
                           const std::function<bool()> &running) {
    const auto deadline = clock_type::now() + timeout;
    const auto posted = request(
        "POST", "/requests", "{\"method\":\"import_config\",\"data\":" + json_string(project) + "}",
        {}, timeout);
    if (posted.status != 200)
        return "answered " + std::to_string(posted.status);
    // A finished import leaves `requests`; a failed one stays, marked so.
    const std::string row = "/requests/" + id_of_row_reply(posted.body);
    while (clock_type::now() < deadline) {
        // An empty function is never called; a non-empty one stops the wait as soon as it returns
        // false.
        if (running && !running())
            return "gone";
        // Each poll uses request's default timeout, not the time left, so the whole wait can
        // overrun the deadline by one request.
        const auto reply = request("GET", row);
        if (reply.status == 404)
            return "done";
        if (reply.status == 200 && reply.body.find("\"status\": \"fail\"") != std::string::npos)
            return "fail";
        std::this_thread::sleep_for(100ms);
    }
    return "not finished";
}

// Ready once /api/version/ answers 200 and closes. Each try may take up to 2 s, with 50 ms between
// tries.
bool wait_for_web_port(std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline) {
        if (auto reply = send_raw("GET /api/version/ HTTP/1.1\r\n\r\n", 2s);
            reply && reply->status == 200)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Ready once the request list holds no "load_working_copy" row, polled every 20 ms.
bool wait_for_working_copy(std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline) {
        const auto reply = request("GET", "/requests");
        if (reply.status == 200 && reply.body.find("\"load_working_copy\"") == std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Always connects to port 8080. On failure fd_ stays -1, and every member then reports failure.
raw_connection::raw_connection() : fd_(connect_local(8080)) {}

raw_connection::~raw_connection() {
    close_now();
}

// Resetting fd_ keeps the destructor from closing a descriptor number that an explicit close
// already freed.
void raw_connection::close_now() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool raw_connection::send(const std::string &data) {
    return fd_ >= 0 && send_all(fd_, data);
}

// Half-close: the server sees the end of the request, while the socket can still read the reply.
void raw_connection::finish_sending() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

// Bytes gather in received_ across calls, and each round re-parses the whole buffer. The reply is
// complete once the body reaches Content-Length; without that header, only end of stream completes
// it. A timeout returns nullopt, but the bytes read so far stay in received_.
std::optional<http_reply> raw_connection::reply(std::chrono::milliseconds timeout) {
    if (fd_ < 0)
        return std::nullopt;
    const auto deadline = clock_type::now() + timeout;
    const auto whole = [this](http_reply &reply) {
        reply.raw = received_;
        parse_reply(reply);
        const auto length = reply.headers.find("Content-Length");
        return length != reply.headers.end() && reply.body.size() >= std::stoul(length->second);
    };
    http_reply reply;
    bool eof = false;
    while (!eof && !whole(reply))
        if (!read_until_deadline(fd_, received_, deadline, eof))
            return std::nullopt;
    // After a close, parse once more so the reply holds the last bytes read.
    if (eof)
        whole(reply);
    return reply;
}

// Waits only for the first CRLF, the status line, so a test can see an early answer before the
// rest of its request is sent.
std::optional<int> raw_connection::status(std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    bool eof = false;
    while (received_.find("\r\n") == std::string::npos && !eof)
        if (fd_ < 0 || !read_until_deadline(fd_, received_, deadline, eof))
            return std::nullopt;
    http_reply reply;
    reply.raw = received_;
    parse_reply(reply);
    return reply.status;
}

// One non-blocking send. Returns the bytes written, 0 when the socket buffer is full or the call
// was interrupted, and -1 on other errors or without a socket. This lets tests fill the server's
// receive side.
long raw_connection::send_now(std::string_view data) {
    if (fd_ < 0)
        return -1;
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0)
        return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// Drains what is available without blocking. It returns true once nothing more is ready, and false
// at end of stream, on another error, or without a socket.
bool raw_connection::read_now() {
    if (fd_ < 0)
        return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

websocket_client::websocket_client(const std::string &path, const std::string &origin,
                                   const std::string &sent_with_request)
    : websocket_client(upgrade_request{path, origin, {}, sent_with_request, ""}) {}

// The request head and with_head go out in one write. after_head is sent only if the server has
// not answered within 300 ms. The answer head is read for up to 10 s; bytes after it stay in
// buffer_ as the first frames. Only " 101 " in the answer sets upgraded_, and the server's accept
// header is never checked.
websocket_client::websocket_client(const upgrade_request &upgrade) {
    fd_ = connect_local(8080);
    if (fd_ < 0)
        return;
    std::string request =
        "GET " + upgrade.path +
        " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!upgrade.origin.empty())
        request += "Origin: " + upgrade.origin + "\r\n";
    for (const auto &header : upgrade.headers)
        request += header + "\r\n";
    request += "\r\n";
    if (!send_all(fd_, request + upgrade.with_head))
        return;
    if (!upgrade.after_head.empty()) {
        pollfd answered{fd_, POLLIN, 0};
        // Zero means no answer yet; if the server answered or poll failed, after_head is never
        // sent.
        if (::poll(&answered, 1, 300) == 0)
            send_all(fd_, upgrade.after_head); // the server may have closed meanwhile
    }
    const auto deadline = clock_type::now() + 10s;
    bool eof = false;
    while (buffer_.find("\r\n\r\n") == std::string::npos && !eof)
        if (!read_until_deadline(fd_, buffer_, deadline, eof))
            return;
    const std::size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) {
        // An incomplete answer is kept so handshake_status can still read its status line.
        handshake_ = buffer_;
        return;
    }
    handshake_ = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    upgraded_ = handshake_.find(" 101 ") != std::string::npos;
}

// Returns -1 when the stored answer does not begin with "HTTP/1.", for example when nothing
// arrived. Otherwise it returns the number after the first space.
int websocket_client::handshake_status() const {
    if (handshake_.rfind("HTTP/1.", 0) != 0)
        return -1;
    const std::size_t space = handshake_.find(' ');
    return space == std::string::npos ? -1 : std::atoi(handshake_.c_str() + space + 1);
}

// The first byte holds the final bit and the low four opcode bits. The length takes 7 bits, or 126
// plus 16 bits big-endian, or 127 plus 64 bits. The mask bit is always set, as client frames must
// be masked. A final 300-byte text frame starts 0x81, 0xFE, 0x01, 0x2C, followed by four zero mask
// bytes.
std::string websocket_frame_head(std::uint64_t length, int opcode, bool final) {
    std::string head(1, static_cast<char>((final ? 0x80 : 0) | (opcode & 0x0F)));
    if (length < 126) {
        head += static_cast<char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        head += static_cast<char>(0x80 | 126);
        head += static_cast<char>(length >> 8);
        head += static_cast<char>(length & 0xFF);
    } else {
        head += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            head += static_cast<char>((length >> shift) & 0xFF);
    }
    head.append(4, '\0'); // a mask of zeros leaves the payload as it is
    return head;
}

// The zero mask lets the payload go out unchanged after its head.
bool websocket_client::send_frame(const std::string &payload, int opcode, bool final) {
    return fd_ >= 0 && send_all(fd_, websocket_frame_head(payload.size(), opcode, final)) &&
           send_all(fd_, payload);
}

// Sends pre-built bytes, waiting for writability before each non-blocking send and counting
// partial writes. It returns false on timeout, on a send error, or without a socket.
bool websocket_client::send_bytes(const std::string &bytes, std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        pollfd ready{fd_, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n =
            ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n > 0)
            sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

websocket_client::~websocket_client() {
    close_now();
}

void websocket_client::close_now() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// One read attempt. It returns false on timeout or end of stream, and end of stream also sets
// closed_.
bool websocket_client::read_some(std::chrono::milliseconds timeout) {
    bool eof = false;
    if (!read_until_deadline(fd_, buffer_, clock_type::now() + timeout, eof))
        return false;
    if (eof)
        closed_ = true;
    return !eof;
}

// Returns the payload of the next text frame, taking each frame alone: the final bit is not
// checked, and continuation frames are dropped with the other skipped kinds. A close frame, end of
// stream or timeout gives nullopt.
std::optional<std::string> websocket_client::next_text(std::chrono::milliseconds timeout) {
    if (!connected())
        return std::nullopt;
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        // Server frames are unmasked: opcode byte, length (7, 16 or 64 bits), payload.
        if (buffer_.size() >= 2) {
            const auto opcode = static_cast<unsigned char>(buffer_[0]) & 0x0F;
            std::uint64_t length = static_cast<unsigned char>(buffer_[1]) & 0x7F;
            std::size_t header = 2;
            if (length == 126 && buffer_.size() >= 4) {
                length = (static_cast<unsigned char>(buffer_[2]) << 8) |
                         static_cast<unsigned char>(buffer_[3]);
                header = 4;
            } else if (length == 127 && buffer_.size() >= 10) {
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | static_cast<unsigned char>(buffer_[2 + i]);
                header = 10;
            }
            // If 126 or 127 arrives with too few bytes for the extended length, header stays 2 and
            // the loop reads more. For example, second byte 0x7E with three bytes buffered.
            const bool header_complete = (length < 126) || header > 2;
            if (header_complete && buffer_.size() >= header + length) {
                std::string payload = buffer_.substr(header, length);
                buffer_.erase(0, header + length);
                if (opcode == 0x8) {
                    // The first two payload bytes are the big-endian close code: 0x03, 0xE8 gives
                    // 1000.
                    if (payload.size() >= 2)
                        close_code_ = (static_cast<unsigned char>(payload[0]) << 8) |
                                      static_cast<unsigned char>(payload[1]);
                    closed_ = true;
                    return std::nullopt;
                }
                if (opcode == 0x1)
                    return payload;
                // Only short pings are answered, because the pong head below uses the 7-bit length
                // form; 0x8A is a final pong.
                if (opcode == 0x9 && payload.size() < 126) {
                    // Answered as a browser does; the server drops pages
                    // that stay silent.
                    std::string pong{'\x8A', static_cast<char>(0x80 | payload.size())};
                    pong.append(4, '\0'); // a mask of zeros leaves the payload as it is
                    send_all(fd_, pong + payload);
                }
                continue; // ping, pong, binary: not part of this channel
            }
        }
        if (closed_)
            return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        // A timeout returns nullopt. End of stream sets closed_, and the loop first parses frames
        // still buffered.
        if (left.count() <= 0 || !read_some(left)) {
            if (closed_)
                continue; // parse what is left, then report the close
            return std::nullopt;
        }
    }
}

// Consumes and discards text messages until one equals wanted, or starts with it when prefix is
// set. It returns nullopt on timeout or close.
std::optional<std::string> websocket_client::wait_for(const std::string &wanted,
                                                      std::chrono::milliseconds timeout,
                                                      bool prefix) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto text = next_text(left);
        if (!text)
            return std::nullopt;
        if (prefix ? text->rfind(wanted, 0) == 0 : *text == wanted)
            return text;
    }
}

// Drops text messages until a close frame or end of stream sets closed_. It returns false when the
// deadline passes first.
bool websocket_client::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    while (!closed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return false;
        // nullopt with closed_ still false means next_text ran out of time.
        if (!next_text(left) && !closed_)
            return false;
    }
    return true;
}

} // namespace tovo_test
