/*
 * Builds the read command from its address alone, and turns a read response into its address, its
 * return code and a list of values, each word byte-reversed back into a value.
 */
#include "driver/r36_param_read.h"

#include "driver/internal/value_list.h"

namespace R36SPI {

CCmdParamRd::CCmdParamRd() {
    SetCommand(kCmdParamRd);
    SetLength(3);
}

CPacket &CCmdParamRd::Serialize() {
    // Command and length are set again on every call, so the image is always a read of length 3,
    // whatever was set since construction.
    SetCommand(kCmdParamRd);
    SetLength(3);
    WriteAddress(GetPayload());
    // The checksum comes last so that it covers the address just written.
    UpdateChecksum();
    return *this;
}

CCmdParamRdResponse::CCmdParamRdResponse() {
    SetCommand(kCmdParamRdResponse);
}

bool CCmdParamRdResponse::Parse(CPacket &received) {
    if (received.GetCommand() != kCmdParamRdResponse)
        return false;
    const uint32_t *payload = received.GetPayload();
    // The count is the top byte of word 1, the same byte ReadAddress takes.
    const int count = static_cast<int>(payload[1] >> 24);
    // The count is the device's word: it must fit both a packet and the words
    // this packet says it carries.
    if (count > kMaxParamValues || count > static_cast<int>(received.GetLength()) - 3)
        return false;
    // The address is read only after the checks, so a refused packet leaves the previous address
    // and values as they were.
    ReadAddress(payload);
    return_code_.SetCode(ReturnCodeOf(payload));
    // A length of 5 leaves room for two values, so a count of 2 reads payload words 2 and 3.
    values_.clear();
    for (int k = 0; k < count; ++k)
        values_.push_back(static_cast<int32_t>(WordToValue(payload[2 + k])));
    return true;
}

bool CCmdParamRdResponse::SetValues(const std::vector<int32_t> &values) {
    return append_values(values_, values.data(), values.size(), kMaxParamValues);
}

bool CCmdParamRdResponse::SetValues(const uint32_t *words, size_t count) {
    return append_values(values_, words, count, kMaxParamValues);
}

void CCmdParamRdResponse::GetValues(std::vector<int32_t> &values) const {
    values = values_;
}

void CCmdParamRdResponse::GetValues(std::vector<uint32_t> &words) const {
    words.assign(values_.begin(), values_.end());
}

} // namespace R36SPI
