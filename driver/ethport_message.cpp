/*
 * Writes and reads the message header as little-endian fields at fixed offsets, and computes the
 * checksum that ends a broadcast request. It also maps message types and ACK codes to names for
 * logging. WriteHeader and ReadHeader use the same offsets, so they agree on the layout.
 */
#include "driver/ethport_message.h"

#include "driver/internal/byte_order.h"

namespace R36SPI {

void WriteHeader(uint8_t *message, const MessageHeader &header) {
    put_u32_le(message + kSourceIdHighOffset, header.source_id_high);
    put_u32_le(message + kSourceIdLowOffset, header.source_id_low);
    put_u32_le(message + kDestinationWord0Offset, header.destination_word0);
    put_u32_le(message + kDestinationWord1Offset, header.destination_word1);
    put_u16_le(message + kSourceModuleClassOffset, header.source_module_class);
    put_u16_le(message + kDestinationModuleClassOffset, header.destination_module_class);
    put_u16_le(message + kLengthOffset, header.length);
    put_u16_le(message + kTypeOffset, header.type);
    put_u32_le(message + kSequenceOffset, header.sequence);
}

MessageHeader ReadHeader(const uint8_t *message) {
    MessageHeader h;
    h.source_id_high = get_u32_le(message + kSourceIdHighOffset);
    h.source_id_low = get_u32_le(message + kSourceIdLowOffset);
    h.destination_word0 = get_u32_le(message + kDestinationWord0Offset);
    h.destination_word1 = get_u32_le(message + kDestinationWord1Offset);
    h.source_module_class = get_u16_le(message + kSourceModuleClassOffset);
    h.destination_module_class = get_u16_le(message + kDestinationModuleClassOffset);
    h.length = get_u16_le(message + kLengthOffset);
    h.type = get_u16_le(message + kTypeOffset);
    h.sequence = get_u32_le(message + kSequenceOffset);
    return h;
}

uint32_t BroadcastChecksum(const uint8_t *message) {
    // The checksum covers the length stored in the message itself, not the buffer size, so the
    // length field must be written before this is called.
    const unsigned n = get_u16_le(message + kLengthOffset);
    // The guard keeps n / 2 - 2 from wrapping below zero as an unsigned value, which n = 2 would
    // otherwise do; lengths 4 and 5 return 0 as well.
    if (n < 6)
        return 0;
    uint32_t h = 0;
    // Every little-endian 16-bit halfword before the last four bytes is folded in, so a 10-byte
    // message covers halfwords 0 to 2.
    for (unsigned i = 0; i < n / 2 - 2; ++i) {
        const uint32_t w = get_u16_le(message + 2 * i);
        // Each step shifts h left by one, puts the XOR of the old bits 18 and 31 into bit 0, and
        // then XORs in the halfword. With h = 0, the halfword 5 gives 5, and a following 0 gives
        // 10.
        const uint32_t f = ((h >> 18) & 1) ^ (h >> 31);
        h = ((h << 1) | f) ^ w;
    }
    return h;
}

const char *MessageTypeName(uint16_t type) {
    switch (type) {
    case kTypeAck:
        return "ACK";
    case kTypeBroadcast:
        return "Broadcast";
    case kTypeAmx:
        return "AMX";
    case kTypeHbx:
        return "HBX";
    case kTypeR36:
        return "R36";
    default:
        // Any other type gives nullptr, and callers supply their own text for it.
        return nullptr;
    }
}

const char *AckCodeName(int32_t code) {
    switch (code) {
    case kAckSuccess:
        return "Success";
    case kAckNotMaster:
        return "Not master";
    case kAckInvalidPacket:
        return "Invalid packet";
    case kAckDspError:
        return "DSP error";
    case kAckBadParameter:
        return "Bad parameter";
    default:
        return nullptr;
    }
}

} // namespace R36SPI
