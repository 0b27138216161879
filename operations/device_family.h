#pragma once
// What only Mirel amplifiers have: routing and module/output labels. Other
// families answer these reads with "not supported".
#include <cstdint>
#include <string>
#include <vector>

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

} // namespace orv
