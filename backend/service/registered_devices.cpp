/*
 * Tracks which frames' device bindings changed, and when the device set has caught up with
 * numbered binding changes. A binding_change announces a number when constructed and withdraws it
 * when destroyed. replace_set and settle raise changes_built to an announced number, and withdrawn
 * numbers directly after it are folded in, so changes_built only passes gaps left by finished
 * changes. Each step runs under the registry mutex and wakes set_replaced waiters after releasing
 * it.
 */
#include "backend/service/registered_devices.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace orv {

frame_binding frame_binding_of(const model &frame) {
    std::string key = frame.get_string_or("device_id", "");
    // A Tesira frame is bound by device_id and server address, any other frame by device_id and
    // module_class, which defaults to "1".
    if (frame.equals("frame_type", "tesira"))
        return {std::move(key), frame.get_string_or("server_address", ""), ""};
    return {std::move(key), "", frame.get_string_or("module_class", "1")};
}

void rebound_frames::note(int id, const model *before, const model *after) {
    const std::optional<frame_binding> was =
        before ? std::optional(frame_binding_of(*before)) : std::nullopt;
    const std::optional<frame_binding> is =
        after ? std::optional(frame_binding_of(*after)) : std::nullopt;
    // An empty device_id counts as unbound, so unbound-to-unbound edits and unchanged bindings are
    // not noted.
    const bool was_bound = was && !was->key.empty();
    const bool is_bound = is && !is->key.empty();
    if (!was_bound && !is_bound)
        return;
    if (was_bound && is_bound && *was == *is)
        return;
    frames.insert(id);
    if (was_bound)
        keys.insert(was->key);
    if (is_bound)
        keys.insert(is->key);
}

std::uint64_t device_registry::announce_binding_change() {
    std::lock_guard lock(mutex);
    return ++changes_announced;
}

void device_registry::finish_binding_change(std::uint64_t change) {
    {
        std::lock_guard lock(mutex);
        // A change that a build already covers needs no record.
        if (change <= changes_built)
            return;
        changes_withdrawn.insert(change);
        skip_withdrawn();
    }
    set_replaced.notify_all();
}

void device_registry::skip_withdrawn() {
    // Example: built 3, withdrawn {4, 6}: 4 is folded in and built becomes 4, while 6 waits until
    // 5 is built or withdrawn.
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
        // The swap leaves the previous set in made, so it is destroyed by the caller after the
        // lock is released.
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

void device_registry::replace_entries(std::map<std::string, registered_device> &made,
                                      std::map<std::string, registered_device> &gone) {
    {
        std::lock_guard lock(mutex);
        for (auto &[key, entry] : made)
            std::swap(devices[key], entry);
        for (auto &[key, entry] : gone) {
            const auto found = devices.find(key);
            if (found == devices.end())
                continue;
            // Each removed entry is moved into gone for the caller.
            entry = std::move(found->second);
            devices.erase(found);
        }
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
    registry_.finish_binding_change(change_);
}

} // namespace orv
