#pragma once
// Parameter write: command 18 carries a run of values, response 19 answers
// with the address and a return code.
#include <cstdint>
#include <vector>

#include "driver/r36_command.h"
#include "driver/r36_packet.h"
#include "driver/r36_param_address.h"
#include "driver/r36_param_read.h"
#include "driver/r36_return_codes.h"

namespace R36SPI {

inline constexpr uint8_t kCmdParamWr = 18;
inline constexpr uint8_t kCmdParamWrResponse = 19;

class CCmdParamWr : public ICmd, public CPacket, public CParamAddress {
public:
    CCmdParamWr();
    // Length 3 + the number of values; the count field comes from the
    // address, which the caller keeps equal to that number.
    CPacket &Serialize() override;

    // At most 58 values fit a packet: a run that would pass that is refused
    // whole (false).
    bool SetValues(const std::vector<int32_t> &values);
    bool SetValues(const uint32_t *words, size_t count);
    void GetValues(std::vector<int32_t> &values) const { values = values_; }
    void GetValues(std::vector<uint32_t> &words) const {
        words.assign(values_.begin(), values_.end());
    }

private:
    std::vector<int32_t> values_;
};

class CCmdParamWrResponse : public ICmdResponse, public CPacket, public CParamAddress {
public:
    CCmdParamWrResponse();
    bool Parse(CPacket &received) override;

    CParamReturnCode &GetReturnCode() { return return_code_; }
    const CParamReturnCode &GetReturnCode() const { return return_code_; }

private:
    CParamReturnCode return_code_;
};

} // namespace R36SPI
