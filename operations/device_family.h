#pragma once
// What only Mirel amplifiers have: routing and module/output labels, and a
// device id formed from a frame's binding. Other families answer these reads
// with "not supported".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/mirel_device_id.h"

namespace orv::amp {
class device;
}

namespace orv {

bool is_mirel_device(const amp::device &device);

// The 24 route texts of a Mirel device (`query_routes`); 1 for any other
// device, which has none.
std::uint32_t query_mirel_routes(amp::device &device, std::vector<std::string> &routes);

// Per channel 0..3: 0 unrouted, 1 the first output of a route, 2 a further
// output of a route that feeds several.
std::vector<int> channel_routing(const std::vector<std::string> &routes);

// The Mirel device id a frame is bound to: a device name as discovery forms
// it (two words of eight lower-case hexadecimal digits joined by a colon) and
// a decimal module class. Anything else (a typo, a name cut short, a class
// beyond 16 bits) binds to no amplifier: nothing when they form no id.
std::optional<MirelDeviceId> mirel_device_id_of(const std::string &name,
                                                const std::string &module_class);

} // namespace orv
