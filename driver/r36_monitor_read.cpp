/*
 * Builds the monitor-read request as a bare header word and decodes the monitor response into its
 * CR36MonitorData.
 */
#include "driver/r36_monitor_read.h"

namespace R36SPI {

CPacket &CCmdMonitorRd::Serialize() {
    SetCommand(kCmdMonitorRd);
    SetLength(1);
    UpdateChecksum();
    return *this;
}

CCmdMonitorRdResponse::CCmdMonitorRdResponse() {
    SetCommand(kCmdMonitorRdResponse);
    SetLength(61);
}

bool CCmdMonitorRdResponse::Parse(CPacket &received) {
    if (received.GetCommand() != kCmdMonitorRdResponse)
        return false;
    // Decode always succeeds, so any packet with command 35 parses.
    return monitor_data_.Decode(received.GetSwappedPayload());
}

} // namespace R36SPI
