/*
 * Writes human-readable log lines for a driver message: its header, HBX text, ACK code or R36 SPI
 * packet. Type, code and command names are looked up in name tables, and payloads are dumped as
 * hex bytes in wire order.
 */
#include "driver/ethport_debug.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/logger.h"
#include "driver/driver_utils.h"
#include "driver/ethport_message.h"
#include "driver/internal/byte_order.h"
#include "driver/port.h"

namespace R36SPI {
namespace {

// Only these six command bytes have names; any other byte gives nullptr, and the caller then
// prints the number instead.
const char *r36_command_name(uint8_t command) {
    switch (command) {
    case 16:
        return "Read command";
    case 17:
        return "Read response";
    case 18:
        return "Write command";
    case 19:
        return "Write response";
    case 34:
        return "Monitor command";
    case 35:
        return "Monitor response";
    default:
        return nullptr;
    }
}

} // namespace

void debug_header(const uint8_t *message) {
    const MessageHeader header = ReadHeader(message);
    log_message("\n\n*** HEADER ***");
    log_message("Source: " + FormatDeviceId(header.source_id_high, header.source_id_low));
    const char *name = MessageTypeName(header.type);
    log_message(std::string("Message type: ") + (name ? name : "Error: unknown message type!"));
}

void debug_hbxmsg(const uint8_t *message, size_t length) {
    log_message("*** HBX MESSAGE ***");
    // A message no longer than its header has no text, so an empty line is logged in its place.
    if (length <= kHeaderSize)
        return log_message("");
    const auto *text = reinterpret_cast<const char *>(message + kHeaderSize);
    // strnlen stops at the first NUL or at the end of the message, so text with no terminator is
    // still bounded.
    log_message(log_excerpt(std::string_view(text, strnlen(text, length - kHeaderSize))));
}

void debug_r36spi_packet(const uint32_t *packet_words) {
    const uint32_t header = packet_words[0];
    const unsigned length = (header >> 16) & 0xFF;
    const auto command = static_cast<uint8_t>(header);
    log_message("\n\n*** R36 SPI PACKET ***");
    log_message("Message Length: " + std::to_string(length));
    const char *name = r36_command_name(command);
    log_message(std::string("Command: ") +
                (name ? name : "Error, unknown command: " + std::to_string(command)));
    // The payload leaves out the first word and is capped at the buffer size. A length byte of 0
    // or 1 gives no payload, and one of 200 gives the 60-word maximum.
    const size_t payload_words =
        length > 1 ? std::min<size_t>(length - 1, kR36MaxPacketWords - 1) : 0;
    uint8_t bytes[4 * (kR36MaxPacketWords - 1)];
    // Words are written back big-endian, so the dump shows the bytes in the order they travel.
    for (size_t i = 0; i < payload_words; ++i)
        put_u32_be(bytes + 4 * i, packet_words[1 + i]);
    log_message("Payload: " + DumpBytes(bytes, 4 * payload_words));
}

void debug_ack(const uint8_t *message) {
    log_message("*** ACK MESSAGE ***");
    const char *name = AckCodeName(static_cast<int32_t>(get_u32_le(message + kPayloadOffset)));
    log_message(std::string("Return code: ") + (name ? name : "Error: unknown return code!"));
}

void debug_r36msg(const uint8_t *message, size_t length) {
    debug_header(message);
    R36PacketImage words{};
    // Only whole words after the header are read, up to the size of the packet image; any words
    // not read stay zero.
    const size_t available = length > kHeaderSize ? (length - kHeaderSize) / 4 : 0;
    for (size_t i = 0; i < std::min(available, words.size()); ++i)
        words[i] = get_u32_be(message + kHeaderSize + 4 * i);
    debug_r36spi_packet(words.data());
}

} // namespace R36SPI
