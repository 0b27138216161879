#include "backend/service/registered_devices.h"

#include <algorithm>

namespace orv {

std::uint64_t device_registry::announce_binding_change() {
    std::lock_guard lock(mutex);
    return ++changes_announced;
}

void device_registry::withdraw_binding_change(std::uint64_t change) {
    {
        std::lock_guard lock(mutex);
        if (change <= changes_built)
            return;
        changes_withdrawn.insert(change);
        skip_withdrawn();
    }
    set_replaced.notify_all();
}

void device_registry::skip_withdrawn() {
    while (!changes_withdrawn.empty() && *changes_withdrawn.begin() <= changes_built + 1) {
        changes_built = std::max(changes_built, *changes_withdrawn.begin());
        changes_withdrawn.erase(changes_withdrawn.begin());
    }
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
        skip_withdrawn();
    }
    set_replaced.notify_all();
}

void device_registry::settle(std::uint64_t announced) {
    {
        std::lock_guard lock(mutex);
        changes_built = std::max(changes_built, announced);
        skip_withdrawn();
    }
    set_replaced.notify_all();
}

void device_registry::wake_waiters() {
    // Taken first, so the wake-up cannot fall between a waiter's look at
    // quit_flag and its wait.
    { std::lock_guard lock(mutex); }
    set_replaced.notify_all();
}

binding_change::binding_change(device_registry &registry)
    : registry_(registry), change_(registry.announce_binding_change()) {}

binding_change::~binding_change() {
    registry_.withdraw_binding_change(change_);
}

} // namespace orv
