/*
 * Finds the device a request or frame row should reach in the service's device registry, and
 * accepts it only when it was made for the frame's current binding. frame_of_request copies the
 * frame row without holding the registry's mutex. unserved_reason then compares that copy with the
 * registry entry under the mutex and names any mismatch. find_frame_device repeats that check.
 * While a rebuild is owed (changes_built behind changes_announced), it either returns at once or
 * waits on set_replaced until the rebuild lands, the service quits, or rebuild_wait_limit passes.
 */
#include "operations/device_registry.h"

#include "backend/model/model_errors.h"
#include "backend/service/api.h"
#include "backend/service/request_dispatcher.h"
#include "common/logger.h"

#include <optional>

namespace orv {

namespace {

// The frame a request's device must serve, copied: the frame of its
// `frame_id`, or the first frame bound to its key (the one a rebuild gives
// the key's device to). None when it is gone.
std::optional<model> frame_of_request(api &service, const std::optional<int> &frame_id,
                                      const std::string &key) {
    generic_model &frames = service.get_generic_model("frames");
    if (frame_id) {
        // A frame_id that names no row yields none, so the request reads as having lost its frame
        // instead of failing with model_not_found.
        try {
            return frames.get(*frame_id);
        } catch (const model_not_found &) {
            return std::nullopt;
        }
    }
    std::optional<model> found;
    // Without a frame_id, the scan stops at the first row whose device_id equals the key, since
    // returning false from the callback ends the for_each.
    frames.for_each([&](const model &row) {
        if (!row.equals("device_id", key))
            return true;
        found = row;
        return false;
    });
    return found;
}

std::string binding_text(const device_binding &binding) {
    return binding.server_address.empty() ? "module class " + log_excerpt(binding.module_class)
                                          : "server " + log_excerpt(binding.server_address);
}

// Why no device serves the frame of a request for `key`; empty when `entry`
// does. Called under the registry's mutex: it looks at rows already copied.
std::string unserved_reason(const model *frame, const std::string &key,
                            const registered_device *entry) {
    if (!frame)
        return "its frame is gone";
    // The checks run in order, each assuming the ones before passed. For example, a request for
    // key "A" naming frame 3, which has since been rebound to "B", gets "frame 3 is bound to "B"
    // now".
    if (!frame->equals("device_id", key))
        return "frame " + std::to_string(frame->id) + " is bound to \"" +
               log_excerpt(frame->get_string_or("device_id", "")) + "\" now";
    if (!entry)
        return "no device is registered for it";
    const device_binding wanted = binding_of(*frame);
    const device_binding made{entry->server_address, entry->module_class};
    // The defaulted comparison checks both server_address and module_class. A device registered
    // for module class "1" whose frame now names a server is a mismatch, and is refused.
    if (made != wanted)
        return "its device was made for " + binding_text(made) + ", frame " +
               std::to_string(frame->id) + " is bound to " + binding_text(wanted);
    return std::string();
}

std::string request_text(const model &request, const std::string &key) {
    std::string text = "Request " + log_excerpt(request.get_string_or("method", "")) +
                       " for device \"" + log_excerpt(key) + "\"";
    if (const std::string *frame_id = request.find("frame_id"))
        text += " (frame " + log_excerpt(*frame_id) + ")";
    return text;
}

void log_unserved(rebuild_wait wait, const std::string &line) {
    // A monitor pass comes back every second: its line would flood the log.
    if (wait == rebuild_wait::skip)
        log_debug(line);
    else
        log_message(line);
}

} // namespace

// Unlike find_bound_device, nothing is checked against a frame here: whatever is registered under
// the key is returned, even a device made for an old binding.
unsigned find_device(api &service, const std::string &key, std::shared_ptr<amp::device> &out) {
    std::lock_guard lock(service.devices.mutex);
    const auto found = service.devices.devices.find(key);
    if (found == service.devices.devices.end())
        return 1;
    out = found->second.device;
    return 0;
}

device_binding binding_of(const model &frame) {
    frame_binding binding = frame_binding_of(frame);
    return {std::move(binding.server_address), std::move(binding.module_class)};
}

std::shared_ptr<amp::device> find_bound_device(api &service, const model &frame) {
    const std::string key = frame.get_string_or("device_id", "");
    std::lock_guard lock(service.devices.mutex);
    const auto found = service.devices.devices.find(key);
    // An entry that exists but was made for another binding counts as none, so the caller is not
    // handed the old binding's amplifier.
    if (found == service.devices.devices.end() ||
        !unserved_reason(&frame, key, &found->second).empty())
        return nullptr;
    return found->second.device;
}

bool rebound_elsewhere(api &service, const model &frame,
                       const std::shared_ptr<amp::device> &device) {
    const std::string key = frame.get_string_or("device_id", "");
    std::lock_guard lock(service.devices.mutex);
    const auto found = service.devices.devices.find(key);
    if (found == service.devices.devices.end())
        return false;
    // The device is stale in either of two cases: a different object now sits under the key, or
    // the registered entry's binding no longer matches this row.
    return found->second.device != device || !unserved_reason(&frame, key, &found->second).empty();
}

frame_device find_frame_device(api &service, const model &request, rebuild_wait wait,
                               std::shared_ptr<amp::device> &out) {
    const std::string *key = request.find("device_id");
    // A missing or empty device_id can never be served, so it is refused before any frame or
    // registry lookup.
    if (!key || key->empty()) {
        log_unserved(wait, request_text(request, "") + " names no device");
        return frame_device::not_served;
    }
    std::optional<int> frame_id;
    if (const std::string *text = request.find("frame_id")) {
        // A frame_id that does not parse is refused at once rather than treated as absent, so the
        // request never falls back to the first frame bound to its key.
        frame_id = parse_row_id(*text);
        if (!frame_id) {
            log_unserved(wait, request_text(request, *key) + " names no frame");
            return frame_device::not_served;
        }
    }
    device_registry &registry = service.devices;
    // The deadline is fixed once, so waits across successive rebuilds share one rebuild_wait_limit
    // in total.
    const auto deadline = std::chrono::steady_clock::now() + rebuild_wait_limit;
    bool waited = false;
    for (;;) {
        // The frame is read again on every pass, outside the registry mutex, since a rebuild may
        // have rebound it while the request waited.
        const std::optional<model> frame = frame_of_request(service, frame_id, *key);
        std::unique_lock lock(registry.mutex);
        const auto found = registry.devices.find(*key);
        const registered_device *entry = found == registry.devices.end() ? nullptr : &found->second;
        const std::string reason = unserved_reason(frame ? &*frame : nullptr, *key, entry);
        if (reason.empty()) {
            out = entry->device;
            return frame_device::found;
        }
        // Once every announced change is built, a mismatch is final: no pending rebuild can change
        // the answer, so it is logged and refused.
        if (registry.changes_built >= registry.changes_announced) {
            lock.unlock();
            log_unserved(wait, request_text(request, *key) + " finds no device: " + reason);
            return frame_device::not_served;
        }
        if (wait == rebuild_wait::skip)
            return frame_device::rebuilding;
        // The frame's binding changed and its device is still being made:
        // the request waits for the new set rather than reach the old
        // binding's amplifier, then looks again (a newer load may owe
        // another rebuild by then).
        const std::uint64_t owed = registry.changes_announced;
        // The wait is logged once per request. The mutex is dropped while logging and taken again
        // before waiting.
        if (!waited) {
            lock.unlock();
            log_message(request_text(request, *key) + " waits for the devices to be rebuilt (" +
                        reason + ")");
            lock.lock();
            waited = true;
        }
        // owed is the count announced when this pass looked, so a later announcement does not
        // stretch this wait; the loop then looks again and may wait once more, still bound by the
        // same deadline.
        const bool rebuilt = registry.set_replaced.wait_until(
            lock, deadline, [&] { return registry.changes_built >= owed || service.quit_flag; });
        // rebuilt is also true when only quit_flag made the predicate hold, which is why a true
        // value here names the backend stopping; false means the deadline passed.
        if (!rebuilt || service.quit_flag) {
            lock.unlock();
            log_message(request_text(request, *key) +
                        (rebuilt ? " gives up: the backend stops"
                                 : " gives up: the devices were not rebuilt within " +
                                       std::to_string(rebuild_wait_limit.count()) + " s"));
            return frame_device::rebuilding;
        }
    }
}

} // namespace orv
