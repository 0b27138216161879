#pragma once
// Fault response (command 15): what a device answers when it cannot serve a
// request; the fault code is the first payload byte on the wire.
#include <cstdint>

#include "driver/r36_command.h"
#include "driver/r36_packet.h"

namespace R36SPI {

inline constexpr uint8_t kCmdFaultResponse = 15;

class CCmdFaultResponse : public ICmdResponse, public CPacket {
public:
    CCmdFaultResponse();
    bool Parse(CPacket &received) override;
    uint32_t GetFaultCode() const { return fault_code_; }

private:
    uint32_t fault_code_ = 0;
};

} // namespace R36SPI
