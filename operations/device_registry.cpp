#include "operations/device_registry.h"

#include "backend/service/api.h"

namespace orv {

unsigned find_device(api &service, const std::string &key, std::shared_ptr<amp::device> &out) {
    std::lock_guard lock(service.devices.mutex);
    const auto found = service.devices.devices.find(key);
    if (found == service.devices.devices.end())
        return 1;
    out = found->second.device;
    return 0;
}

} // namespace orv
