/*
 * Builds the write command from its address and its value list, and reads the write response,
 * which carries only the address and a return code.
 */
#include "driver/r36_param_write.h"

#include "driver/internal/value_list.h"

namespace R36SPI {

CCmdParamWr::CCmdParamWr() {
    SetCommand(kCmdParamWr);
    SetLength(3);
}

CPacket &CCmdParamWr::Serialize() {
    SetCommand(kCmdParamWr);
    // Four values give length 7; the cap of 58 values keeps the sum inside a byte.
    SetLength(static_cast<uint8_t>(3 + values_.size()));
    uint32_t *payload = GetPayload();
    WriteAddress(payload);
    for (size_t k = 0; k < values_.size(); ++k)
        payload[2 + k] = ValueToWord(static_cast<uint32_t>(values_[k]));
    UpdateChecksum();
    return *this;
}

bool CCmdParamWr::SetValues(const std::vector<int32_t> &values) {
    return append_values(values_, values.data(), values.size(), kMaxParamValues);
}

bool CCmdParamWr::SetValues(const uint32_t *words, size_t count) {
    return append_values(values_, words, count, kMaxParamValues);
}

CCmdParamWrResponse::CCmdParamWrResponse() {
    SetCommand(kCmdParamWrResponse);
}

bool CCmdParamWrResponse::Parse(CPacket &received) {
    if (received.GetCommand() != kCmdParamWrResponse)
        return false;
    // No length check is needed here because only the two address words are read.
    ReadAddress(received.GetPayload());
    return_code_.SetCode(ReturnCodeOf(received.GetPayload()));
    return true;
}

} // namespace R36SPI
