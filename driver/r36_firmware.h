#pragma once
// The firmware-update packets (commands 96 to 103). Nothing in the system
// updates firmware; they complete the packet vocabulary.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/r36_command.h"
#include "driver/r36_packet.h"
#include "driver/r36_return_codes.h"

namespace R36SPI {

inline constexpr uint8_t kCmdFwStart = 96;
inline constexpr uint8_t kCmdFwStartResponse = 97;
inline constexpr uint8_t kCmdFwWrite = 98;
inline constexpr uint8_t kCmdFwWriteResponse = 99;
inline constexpr uint8_t kCmdFwStatus = 100;
inline constexpr uint8_t kCmdFwStatusResponse = 101;
inline constexpr uint8_t kCmdFwStartFlash = 102;
inline constexpr uint8_t kCmdFwStartFlashResponse = 103;

class CCmdFwStart : public ICmd, public CPacket {
public:
    // x is a 24-bit value.
    void Set(uint32_t a, uint32_t b, uint32_t c, uint32_t x);
    CPacket &Serialize() override;

private:
    uint32_t a_ = 0, b_ = 1, c_ = 0, x_ = 0;
};

class CCmdFwWrite : public ICmd, public CPacket {
public:
    // One block holds at most this many data bytes (59 payload words).
    static constexpr size_t kMaxDataBytes = 4 * (CPacket::kPayloadWords - 1);
    // False, nothing stored, for more than 236 data bytes. The data is padded
    // with zero bytes to a multiple of four.
    bool Set(uint16_t block_number, uint8_t f, const uint8_t *data, size_t length);
    const std::vector<uint8_t> &GetData() const { return data_; }
    CPacket &Serialize() override;

private:
    uint16_t block_number_ = 0;
    uint8_t f_ = 0;
    std::vector<uint8_t> data_;
};

class CCmdFwStatus : public ICmd, public CPacket {
public:
    CPacket &Serialize() override;
};

class CCmdFwStartFlash : public ICmd, public CPacket {
public:
    CPacket &Serialize() override;
};

// Responses 97, 99 and 103: the return code in the fourth payload byte.
class CFwResponse : public ICmdResponse, public CPacket {
public:
    explicit CFwResponse(uint8_t command);
    bool Parse(CPacket &received) override;
    const CFirmwareReturnCode &GetReturnCode() const { return return_code_; }

private:
    CFirmwareReturnCode return_code_;
};

class CCmdFwStartResponse : public CFwResponse {
public:
    CCmdFwStartResponse() : CFwResponse(kCmdFwStartResponse) {}
};

class CCmdFwWriteResponse : public CFwResponse {
public:
    CCmdFwWriteResponse() : CFwResponse(kCmdFwWriteResponse) {}
};

class CCmdFwStartFlashResponse : public CFwResponse {
public:
    CCmdFwStartFlashResponse() : CFwResponse(kCmdFwStartFlashResponse) {}
};

// Response 101 adds two 24-bit values, each the first three wire bytes of
// its payload word read little-endian.
class CCmdFwStatusResponse : public CFwResponse {
public:
    CCmdFwStatusResponse() : CFwResponse(kCmdFwStatusResponse) {}
    bool Parse(CPacket &received) override;
    uint32_t GetFirstValue() const { return first_; }
    uint32_t GetSecondValue() const { return second_; }

private:
    uint32_t first_ = 0;
    uint32_t second_ = 0;
};

} // namespace R36SPI
