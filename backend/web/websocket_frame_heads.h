#pragma once
// The heads of the frames a page sends, followed through its bytes as they
// arrive, in pieces of any size. civetweb reads a frame whole before it hands
// it over, into memory of the size its head announces: with the heads
// followed here first, a frame that announces more than a page may send is
// refused before its payload has come.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orv {

class websocket_frame_heads {
public:
    // A control frame (close, ping, pong) carries 125 bytes at most (RFC
    // 6455, 5.5); civetweb would answer a ping of any size with a pong as big.
    static constexpr std::uint64_t max_control_payload = 125;

    explicit websocket_frame_heads(std::uint64_t max_payload) : max_payload_(max_payload) {}

    // Follows `bytes`, the next part of the stream; false once a head has
    // announced more than max_payload, or a control frame more than
    // max_control_payload (and for ever after: what follows is not followed).
    bool follow(std::string_view bytes);
    bool refused() const { return refused_; }
    // The payload that the refused head announced.
    std::uint64_t announced() const { return announced_; }

private:
    // The length of the head being read, once its first two bytes have come
    // (RFC 6455, 5.2: two bytes, 2 or 8 of extended length, 4 of mask).
    std::size_t head_length() const;
    std::uint64_t payload_length() const;

    const std::uint64_t max_payload_;
    std::uint64_t payload_left_ = 0; // of the frame whose head was read last
    unsigned char head_[14] = {};
    std::size_t head_read_ = 0;
    bool refused_ = false;
    std::uint64_t announced_ = 0;
};

// The length of the HTTP request head at the start of `bytes` as civetweb
// finds it (up to the first blank line, "\r\n\r\n" or "\n\n"); nullopt while
// it has not ended. What follows it on a websocket upgrade is the page's
// first frames. The end is looked for from `from` on: bytes that come one
// piece at a time are looked at once each (an end found before was found).
std::optional<std::size_t> request_head_length(std::string_view bytes, std::size_t from = 0);

} // namespace orv
