#include "operations/device_family.h"

#include "devices/device.h"
#include "operations/frame_rows.h"

namespace orv {

// Until a Mirel device class is part of the build, every device is of another
// family: routing and module labels are then never read.
bool is_mirel_device(const amp::device &) {
    return false;
}

std::uint32_t query_mirel_routes(amp::device &, std::vector<std::string> &) {
    return operation_refused;
}

std::vector<int> channel_routing(const std::vector<std::string> &) {
    return {0, 0, 0, 0};
}

} // namespace orv
