#include "backend/service/registered_devices.h"

#include <algorithm>

namespace orv {

void device_registry::announce_binding_change() {
    std::lock_guard lock(mutex);
    ++changes_announced;
}

std::uint64_t device_registry::announced_changes() {
    std::lock_guard lock(mutex);
    return changes_announced;
}

void device_registry::replace_set(std::map<std::string, registered_device> &made,
                                  std::uint64_t announced) {
    {
        std::lock_guard lock(mutex);
        made.swap(devices);
        changes_built = std::max(changes_built, announced);
    }
    set_replaced.notify_all();
}

void device_registry::settle(std::uint64_t announced) {
    {
        std::lock_guard lock(mutex);
        changes_built = std::max(changes_built, announced);
    }
    set_replaced.notify_all();
}

void device_registry::wake_waiters() {
    // Taken first, so the wake-up cannot fall between a waiter's look at
    // quit_flag and its wait.
    { std::lock_guard lock(mutex); }
    set_replaced.notify_all();
}

} // namespace orv
