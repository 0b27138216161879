#include "operations/device_family.h"

#include "devices/device.h"

namespace orv {

// PROVISIONAL until the Mirel device lands.
bool is_mirel_device(const amp::device &) {
    return false;
}

std::uint32_t query_mirel_routes(amp::device &, std::vector<std::string> &) {
    return 1;
}

std::vector<int> channel_routing(const std::vector<std::string> &) {
    return {0, 0, 0, 0};
}

} // namespace orv
