#pragma once
// The raw value of one parameter as a device read gives it: a 32-bit word, or
// for a Mirel decimal parameter the decimal number of the reply.
#include <cstdint>
#include <variant>

namespace orv::amp {

using param_value = std::variant<std::uint32_t, float>;

} // namespace orv::amp
