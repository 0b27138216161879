#pragma once
// R36SPI::CPacket: one R36 SPI packet as host-order 32-bit words. The header
// word holds the command (bits 0-7), the length in words including the header
// (bits 16-23) and the checksum (bits 24-31); on the wire every word travels
// big-endian, so the header's bytes go checksum, length, 0, command.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "driver/port.h"

namespace R36SPI {

class CPacket {
public:
    static constexpr size_t kPayloadWords = 60;
    // The header word of a packet nobody has filled: command 15 (a fault),
    // length 0, checksum 0.
    static constexpr uint32_t kNewHeader = 0x0000000F;

    CPacket();
    virtual ~CPacket();
    CPacket(const CPacket &other);
    CPacket &operator=(const CPacket &other);

    uint8_t GetCommand() const;
    void SetCommand(uint8_t command);
    uint8_t GetLength() const;
    void SetLength(uint8_t words);
    uint8_t GetChecksum() const;
    void SetChecksum(uint8_t checksum);

    uint32_t *GetPayload() { return words_.data() + 1; }
    const uint32_t *GetPayload() const { return words_.data() + 1; }

    // The payload with every word byte-reversed, i.e. each word read
    // little-endian from its wire bytes. Made on first request and kept: later
    // changes to the packet do not show in it.
    const uint32_t *GetSwappedPayload();

    // Stores and returns the checksum over the first `length` words (at most
    // the 61 a packet has), taken with the checksum byte as 0.
    uint8_t UpdateChecksum();
    bool VerifyChecksum();

    // Byte n of the packet in host memory, from the header word's first byte.
    uint8_t *BytePtr() { return reinterpret_cast<uint8_t *>(words_.data()); }
    uint8_t GetByte(size_t n) const;
    void SetByte(size_t n, uint8_t value);

    // The whole image the port sends and fills.
    R36PacketImage &Image() { return words_; }
    const R36PacketImage &Image() const { return words_; }

private:
    uint8_t computed_checksum() const;

    R36PacketImage words_{};
    std::unique_ptr<R36PacketImage> swapped_;
};

} // namespace R36SPI
