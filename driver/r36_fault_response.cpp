/*
 * Decodes a fault response: the fault code is the top byte of payload word 0, which is its first
 * wire byte.
 */
#include "driver/r36_fault_response.h"

namespace R36SPI {

CCmdFaultResponse::CCmdFaultResponse() {
    SetCommand(kCmdFaultResponse);
    SetLength(2);
}

bool CCmdFaultResponse::Parse(CPacket &received) {
    if (received.GetCommand() != kCmdFaultResponse)
        return false;
    fault_code_ = received.GetPayload()[0] >> 24;
    return true;
}

} // namespace R36SPI
