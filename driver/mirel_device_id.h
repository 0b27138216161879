#pragma once
// The identity of one Mirel amplifier: the two id words it puts at header
// offsets 0 and 4 of its own messages, and its module class (5 or 2).
#include <cstdint>

struct MirelDeviceId {
    uint32_t word0 = 0;
    uint32_t word1 = 0;
    uint16_t module_class = 0;

    friend bool operator==(const MirelDeviceId &, const MirelDeviceId &) = default;
};
