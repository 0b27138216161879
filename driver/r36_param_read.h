#pragma once
// Parameter read: command 16 names a run of words, response 17 carries them.
#include <cstdint>
#include <vector>

#include "driver/r36_command.h"
#include "driver/r36_packet.h"
#include "driver/r36_param_address.h"
#include "driver/r36_return_codes.h"

namespace R36SPI {

inline constexpr uint8_t kCmdParamRd = 16;
inline constexpr uint8_t kCmdParamRdResponse = 17;
// Two payload words hold the address, so at most 58 values fit a packet.
inline constexpr int kMaxParamValues = static_cast<int>(CPacket::kPayloadWords) - 2;

class CCmdParamRd : public ICmd, public CPacket, public CParamAddress {
public:
    CCmdParamRd();
    CPacket &Serialize() override;
};

class CCmdParamRdResponse : public ICmdResponse, public CPacket, public CParamAddress {
public:
    CCmdParamRdResponse();
    // Also false when the count exceeds what a packet, or this packet's own
    // length, can hold.
    bool Parse(CPacket &received) override;

    CParamReturnCode &GetReturnCode() { return return_code_; }
    const CParamReturnCode &GetReturnCode() const { return return_code_; }

    // Append a run of values to the list (false, nothing appended, when the
    // list would outgrow a packet) or copy the list out.
    bool SetValues(const std::vector<int32_t> &values);
    bool SetValues(const uint32_t *words, size_t count);
    void GetValues(std::vector<int32_t> &values) const;
    void GetValues(std::vector<uint32_t> &words) const;

private:
    CParamReturnCode return_code_;
    std::vector<int32_t> values_;
};

} // namespace R36SPI
