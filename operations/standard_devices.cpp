#include "operations/device_makers.h"

#include "devices/tesira_device.h"

namespace orv {

// The Mirel device class joins here once it is part of the program; until
// then no Mirel device is made and no amplifier is found.
device_makers standard_device_makers() {
    device_makers makers;
    makers.make_tesira = [](const std::string &server_address, const std::string &instance_tag) {
        return std::make_shared<amp::tesira_device>(server_address, instance_tag);
    };
    return makers;
}

} // namespace orv
