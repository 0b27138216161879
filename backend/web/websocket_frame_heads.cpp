/*
 * Follows websocket frame heads through bytes that arrive in pieces of any size. follow gathers
 * each head into head_ until head_length reports it complete, reads its announced size with
 * payload_length, and then skips that many payload bytes before the next head starts. A head over
 * its limit sets refused_, and nothing after it is followed. request_head_length separately finds
 * where an HTTP request head ends.
 */
#include "backend/web/websocket_frame_heads.h"

#include <algorithm>

namespace orv {

bool websocket_frame_heads::follow(std::string_view bytes) {
    std::size_t at = 0;
    while (!refused_ && at < bytes.size()) {
        if (payload_left_ > 0) {
            const std::uint64_t skipped = std::min<std::uint64_t>(payload_left_, bytes.size() - at);
            payload_left_ -= skipped;
            at += static_cast<std::size_t>(skipped);
            continue;
        }
        // head_read_ returns to 0 as soon as a head is complete, so it stays within the 14 bytes
        // of the longest head.
        head_[head_read_++] = static_cast<unsigned char>(bytes[at++]);
        const std::size_t length = head_length();
        if (length == 0 || head_read_ < length)
            continue;
        const std::uint64_t payload = payload_length();
        // Bit 0x08 of the opcode marks opcodes 8 to 15, the control frames.
        const bool control = head_[0] & 0x08;
        head_read_ = 0;
        if (payload > (control ? max_control_payload : max_payload_)) {
            refused_ = true;
            announced_ = payload;
        } else {
            payload_left_ = payload;
        }
    }
    return !refused_;
}

std::size_t websocket_frame_heads::head_length() const {
    if (head_read_ < 2)
        return 0;
    const unsigned length = head_[1] & 0x7F;
    const std::size_t mask = (head_[1] & 0x80) ? 4 : 0;
    // Example: length field 126 with the mask bit set gives 2 + 2 + 4 = 8 head bytes.
    const std::size_t extended = length < 126 ? 0 : length == 126 ? 2 : 8;
    return 2 + extended + mask;
}

std::uint64_t websocket_frame_heads::payload_length() const {
    const unsigned length = head_[1] & 0x7F;
    if (length < 126)
        return length;
    const std::size_t bytes = length == 126 ? 2 : 8;
    std::uint64_t payload = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        payload = (payload << 8) | head_[2 + i];
    return payload;
}

std::optional<std::size_t> request_head_length(std::string_view bytes, std::size_t from) {
    for (std::size_t i = from; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == '\n' && bytes[i + 1] == '\n')
            return i + 2;
        if (bytes.substr(i, 4) == "\r\n\r\n")
            return i + 4;
    }
    return std::nullopt;
}

} // namespace orv
