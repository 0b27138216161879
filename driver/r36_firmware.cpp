/*
 * Serialises the firmware-update commands into CPacket words and parses their responses. Each
 * command places every field so that, with words sent big-endian, it lands in its wire byte. The
 * checksum is set last, after the length and payload. Responses check the command code before
 * reading anything.
 */
#include "driver/r36_firmware.h"

namespace R36SPI {
namespace {

void serialize_bare(CPacket &packet, uint8_t command) {
    packet.SetCommand(command);
    packet.SetLength(1);
    packet.UpdateChecksum();
}

// E.g. 0x11223344 (wire bytes 11 22 33 44) gives 0x332211.
uint32_t first_three_wire_bytes(uint32_t word) {
    return ((word >> 8) & 0xFF) << 16 | ((word >> 16) & 0xFF) << 8 | (word >> 24);
}

} // namespace

void CCmdFwStart::Set(uint32_t a, uint32_t b, uint32_t c, uint32_t x) {
    a_ = a;
    b_ = b;
    c_ = c;
    x_ = x;
}

CPacket &CCmdFwStart::Serialize() {
    SetCommand(kCmdFwStart);
    SetLength(4);
    uint32_t *payload = GetPayload();
    // Word 0 travels as 0, 0, b, a; word 2 carries x low byte first in its first three wire bytes.
    payload[0] = (a_ & 0xFF) | (b_ & 0xFF) << 8;
    payload[1] = (c_ & 0xFF) << 24;
    payload[2] = (x_ & 0xFF) << 24 | ((x_ >> 8) & 0xFF) << 16 | ((x_ >> 16) & 0xFF) << 8;
    UpdateChecksum();
    return *this;
}

bool CCmdFwWrite::Set(uint16_t block_number, uint8_t f, const uint8_t *data, size_t length) {
    if (length > kMaxDataBytes)
        return false;
    block_number_ = block_number;
    f_ = f;
    data_.assign(data, data + length);
    // E.g. 5 bytes become 8, padded with zeros.
    data_.resize((length + 3) / 4 * 4, 0);
    return true;
}

CPacket &CCmdFwWrite::Serialize() {
    SetCommand(kCmdFwWrite);
    // The header, the block word, then one word per four data bytes; e.g. 236 bytes give length
    // 61.
    SetLength(static_cast<uint8_t>(2 + data_.size() / 4));
    uint32_t *payload = GetPayload();
    // Wire order is f, 0, block low, block high; each data word's four bytes travel in reverse of
    // their order in data_.
    payload[0] = uint32_t{static_cast<uint8_t>(block_number_ >> 8)} |
                 uint32_t{static_cast<uint8_t>(block_number_)} << 8 | uint32_t{f_} << 24;
    for (size_t k = 0; k < data_.size() / 4; ++k) {
        const uint8_t *d = &data_[4 * k];
        payload[1 + k] =
            uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
    }
    UpdateChecksum();
    return *this;
}

CPacket &CCmdFwStatus::Serialize() {
    serialize_bare(*this, kCmdFwStatus);
    return *this;
}

CPacket &CCmdFwStartFlash::Serialize() {
    serialize_bare(*this, kCmdFwStartFlash);
    return *this;
}

CFwResponse::CFwResponse(uint8_t command) {
    SetCommand(command);
}

bool CFwResponse::Parse(CPacket &received) {
    if (received.GetCommand() != GetCommand())
        return false;
    return_code_.SetCode(received.GetPayload()[0] & 0xFF);
    return true;
}

bool CCmdFwStatusResponse::Parse(CPacket &received) {
    if (!CFwResponse::Parse(received))
        return false;
    first_ = first_three_wire_bytes(received.GetPayload()[0]);
    second_ = first_three_wire_bytes(received.GetPayload()[1]);
    return true;
}

} // namespace R36SPI
