#pragma once
// Packet dumps for diagnosing an exchange; each writes a few log lines.
#include <cstddef>
#include <cstdint>

namespace R36SPI {

// Source device name and message type of a message (28 header bytes).
void debug_header(const uint8_t *message);
// The text of an HBX message (`length` bytes of message).
void debug_hbxmsg(const uint8_t *message, size_t length);
// Length, command and payload of an R36 SPI packet (host-order words; the
// payload dump covers the words the length byte names, at most 60).
void debug_r36spi_packet(const uint32_t *packet_words);
// The return code of an ACK message (at least 32 bytes).
void debug_ack(const uint8_t *message);
// A whole R36 message: its header, then its packet.
void debug_r36msg(const uint8_t *message, size_t length);

} // namespace R36SPI
