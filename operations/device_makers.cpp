/*
 * Holds the device makers in use, built from standard_device_makers on first access; setting and
 * reading both take makers_mutex, and readers get a copy.
 */
#include "operations/device_makers.h"

#include <mutex>

namespace orv {

namespace {

std::mutex makers_mutex;

device_makers &makers_in_use() {
    static device_makers makers = standard_device_makers();
    return makers;
}

} // namespace

void set_device_makers(device_makers makers) {
    std::lock_guard lock(makers_mutex);
    makers_in_use() = std::move(makers);
}

device_makers current_device_makers() {
    std::lock_guard lock(makers_mutex);
    return makers_in_use();
}

} // namespace orv
