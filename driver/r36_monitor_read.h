#pragma once
// Monitor read: command 34 asks for the live status, response 35 carries it
// in all 60 payload words.
#include <cstdint>

#include "driver/r36_command.h"
#include "driver/r36_monitor_data.h"
#include "driver/r36_packet.h"

namespace R36SPI {

inline constexpr uint8_t kCmdMonitorRd = 34;
inline constexpr uint8_t kCmdMonitorRdResponse = 35;

class CCmdMonitorRd : public ICmd, public CPacket {
public:
    CPacket &Serialize() override;
};

class CCmdMonitorRdResponse : public ICmdResponse, public CPacket {
public:
    CCmdMonitorRdResponse();
    // Decodes the received packet's swapped payload.
    bool Parse(CPacket &received) override;
    const CR36MonitorData &GetMonitorData() const { return monitor_data_; }

private:
    CR36MonitorData monitor_data_;
};

} // namespace R36SPI
