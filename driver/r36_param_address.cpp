/*
 * Packs and unpacks the parameter address in payload words 0 and 1, each the inverse of the other:
 * index 0x0102, type 3, count 4 give 0x02010300 and 0x04000000.
 */
#include "driver/r36_param_address.h"

namespace R36SPI {

void CParamAddress::WriteAddress(uint32_t *payload) const {
    const auto index = static_cast<uint32_t>(index_);
    payload[0] = (index & 0xFF) << 24 | ((index >> 8) & 0xFF) << 16 |
                 (static_cast<uint32_t>(type_) & 0xFF) << 8;
    payload[1] = (static_cast<uint32_t>(count_) & 0xFF) << 24;
}

void CParamAddress::ReadAddress(const uint32_t *payload) {
    type_ = static_cast<int32_t>((payload[0] >> 8) & 0xFF);
    index_ = static_cast<int32_t>((payload[0] >> 24) | ((payload[0] >> 16) & 0xFF) << 8);
    count_ = static_cast<int32_t>(payload[1] >> 24);
}

} // namespace R36SPI
