#pragma once
// The byte stream of one telnet connection to a Tesira server, read through a
// single buffer. TCP does not keep the server's writes apart: options, the
// greeting and replies may arrive glued together or cut anywhere, so every
// reader of the connection takes its bytes from here and nothing is lost
// between one step and the next.
//
// Telnet commands (IAC sequences) are taken out of the stream wherever they
// appear, and every option request is refused with IAC WONT, whatever its
// verb: the client speaks plain text only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "driver/socket.h"

namespace orv {

class tesira_telnet_stream {
public:
    using clock = std::chrono::steady_clock;

    enum class read_status {
        ok,
        timed_out, // no byte within the wait
        closed,    // the server closed the connection
        failed,    // a socket error
    };

    // Telnet bytes (RFC 854).
    static constexpr uint8_t kIac = 0xFF;
    static constexpr uint8_t kWont = 0xFC;
    static constexpr uint8_t kSubnegotiationBegin = 0xFA;
    static constexpr uint8_t kSubnegotiationEnd = 0xF0;
    // A subnegotiation longer than this is not telnet but noise.
    static constexpr size_t kMaxSubnegotiation = 1024;
    // Telnet commands in a row before a data byte: real servers send a few
    // option requests, not a stream of them.
    static constexpr size_t kMaxCommandsInARow = 256;

    // Most waits end within this (a reply on the local network). The socket
    // is made blocking with this as its receive limit, so such a wait is one
    // receive where a poll and a receive would be two system calls; a longer
    // wait polls for the rest.
    static constexpr std::chrono::milliseconds kBlockingReceive{100};
    // A receive under the socket's limit may end this much past it (the
    // kernel counts it in scheduler ticks); waits that long short of the
    // limit take it all the same.
    static constexpr std::chrono::milliseconds kBlockingReceiveSlack{5};

    tesira_telnet_stream() = default;
    tesira_telnet_stream(const tesira_telnet_stream &) = delete;
    tesira_telnet_stream &operator=(const tesira_telnet_stream &) = delete;

    // Starts reading a new connection; whatever was buffered from the old one
    // is dropped.
    void attach(int fd);
    void detach() { attach(-1); }

    // Called with (verb, option) for every option request refused.
    void on_refusal(std::function<void(uint8_t verb, uint8_t option)> callback) {
        on_refusal_ = std::move(callback);
    }

    // The next data byte. Each receive waits at most `wait` and never past
    // `deadline`. An IAC sequence cut short by a time-out or the end of the
    // connection gives that status.
    read_status next_byte(uint8_t &byte, std::chrono::milliseconds wait,
                          clock::time_point deadline);
    // Like next_byte, but the byte stays in the stream for the next reader.
    read_status peek_byte(uint8_t &byte, std::chrono::milliseconds wait,
                          clock::time_point deadline);
    // True when a data byte can be had without waiting.
    bool has_buffered_data();
    // ok when bytes are buffered or a receive within the wait brings some;
    // they are not read as data yet (telnet commands among them are taken
    // out by next_byte). Otherwise the status that ended the wait.
    read_status await_data(std::chrono::milliseconds wait, clock::time_point deadline);
    // Appends to `out` every data byte that is already here, buffered or
    // readable without waiting, until `limit` bytes are in `out`. An IAC
    // sequence cut short gets kRestOfSequence to complete. ok, or the status
    // that ended the connection.
    read_status take_ready(std::string &out, size_t limit);
    static constexpr std::chrono::milliseconds kRestOfSequence{200};

    // Sends every byte (a non-blocking socket may take them in parts); false
    // when the connection fails or does not drain within `wait`.
    bool send_all(const std::string &bytes, std::chrono::milliseconds wait);

    // Every byte received on any connection this stream has read: whether
    // the server said anything between two looks.
    std::uint64_t bytes_received() const { return bytes_received_; }

    // What the last receive that yielded nothing returned, and its errno.
    long last_receive_result() const { return last_receive_result_; }
    int last_errno() const { return last_errno_; }

private:
    read_status next_raw(uint8_t &byte, std::chrono::milliseconds wait, clock::time_point deadline);
    read_status fill(std::chrono::milliseconds wait, clock::time_point deadline);
    // A receive of what is already there (timed_out: nothing is).
    read_status fill_without_waiting();
    void append(const char *bytes, size_t count);
    read_status skip_command(uint8_t verb, std::chrono::milliseconds wait,
                             clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    size_t position_ = 0;
    bool has_peeked_ = false;
    bool blocking_receive_ = false;
    uint8_t peeked_ = 0;
    std::uint64_t bytes_received_ = 0;
    long last_receive_result_ = 0;
    int last_errno_ = 0;
    std::function<void(uint8_t, uint8_t)> on_refusal_;
};

} // namespace orv
