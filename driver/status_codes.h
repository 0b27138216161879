#pragma once
// Results of the driver's exchanges; the same numbers as the amplifier
// device's status codes, which pass them on unchanged.
#include <cstdint>

namespace R36SPI {

inline constexpr uint32_t kStatusOk = 0;
inline constexpr uint32_t kStatusFailed = 1;          // refused, or a reply that makes no sense
inline constexpr uint32_t kStatusNotConnected = 3;    // the port has no peer
inline constexpr uint32_t kStatusNotAcknowledged = 8; // acknowledged with a failure code
inline constexpr uint32_t kStatusNotSupported = 10;
inline constexpr uint32_t kStatusNoReply = 13; // four attempts, no answer

} // namespace R36SPI
