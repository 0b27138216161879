#include "operations/device_registry.h"

#include "backend/model/model_compare.h"
#include "backend/service/api.h"
#include "backend/service/settings.h"
#include "common/logger.h"
#include "common/strings.h"
#include "devices/device.h"
#include "operations/device_logins.h"
#include "operations/device_makers.h"
#include "operations/device_texts.h"

#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <vector>

namespace orv {

namespace {

// What a rebuild needs of one bound frame, copied under the table's lock.
struct bound_frame {
    std::string id;
    std::string key;
    std::string frame_type;
    std::string module_class;
    std::string server_address;
};

std::vector<bound_frame> copy_bound_frames(api &service) {
    std::vector<bound_frame> frames;
    service.get_generic_model("frames").for_each([&](const model &row) {
        if (is_associated(row))
            frames.push_back({row.get_string_or("id", ""), row.get_string("device_id"),
                              row.get_string_or("frame_type", ""),
                              row.get_string_or("module_class", "1"),
                              row.get_string_or("server_address", "")});
        return true;
    });
    return frames;
}

std::set<std::string> offline_keys(device_registry &registry) {
    std::vector<std::pair<std::string, std::shared_ptr<amp::device>>> devices;
    {
        std::lock_guard lock(registry.mutex);
        for (const auto &[key, entry] : registry.devices)
            devices.emplace_back(key, entry.device);
    }
    std::set<std::string> keys;
    for (const auto &[key, device] : devices)
        if (device->is_offline())
            keys.insert(key);
    return keys;
}

// Null (logged) when the frame's binding cannot be made into a device.
std::shared_ptr<amp::device> make_device(const device_makers &makers, const bound_frame &frame) {
    if (frame.frame_type == "tesira") {
        if (!is_safe_device_text(frame.key)) {
            log_message("Frame " + frame.id + ": instance tag " +
                        escape_control_characters(frame.key) +
                        " holds a quote or a control character; no device made");
            return nullptr;
        }
        if (!is_ipv4_address(frame.server_address)) {
            log_message("Frame " + frame.id + ": server address \"" +
                        escape_control_characters(frame.server_address) +
                        "\" is no IPv4 address; no device made");
            return nullptr;
        }
        return makers.make_tesira ? makers.make_tesira(frame.server_address, frame.key) : nullptr;
    }
    std::shared_ptr<amp::device> device =
        makers.make_mirel ? makers.make_mirel(frame.key, frame.module_class) : nullptr;
    if (!device && makers.make_mirel)
        log_message("Frame " + frame.id + ": \"" + escape_control_characters(frame.key) +
                    "\" with module class \"" + escape_control_characters(frame.module_class) +
                    "\" names no Mirel device; no device made");
    return device;
}

// The firmware is checked only on a device that answers and is logged in.
bool has_old_firmware(amp::device &device) {
    if (!device.is_connected())
        return false;
    const float version = device.dico_version();
    const float minimum = device.min_req_dico_version();
    return !std::isnan(version) && version < minimum && !device.is_offline();
}

} // namespace

void generate_devices(api &service, bool keep_offline_marks) {
    device_registry &registry = service.devices;
    {
        std::lock_guard rebuild(registry.rebuild_mutex);
        const std::set<std::string> was_offline =
            keep_offline_marks ? offline_keys(registry) : std::set<std::string>();
        const device_makers makers = current_device_makers();

        std::map<std::string, registered_device> made;
        int old_firmware = 0;
        for (const bound_frame &frame : copy_bound_frames(service)) {
            if (frame.frame_type.empty())
                log_message("warn: associated frame did not have frame type, frame id: " +
                            frame.id);
            if (made.contains(frame.key)) {
                // Two servers may use one instance tag: the first frame keeps
                // the device, rather than the operations of one frame reaching
                // another server's amplifier.
                log_message("Device key collision: frame " + frame.id + " is bound to \"" +
                            escape_control_characters(frame.key) +
                            "\", which an earlier frame already uses; it gets no device");
                continue;
            }
            std::shared_ptr<amp::device> device;
            try {
                device = make_device(makers, frame);
            } catch (const std::exception &e) {
                log_message("Frame " + frame.id + ": making its device failed: " + e.what());
            }
            if (!device)
                continue;
            const std::string server = frame.frame_type == "tesira" ? frame.server_address : "";
            made[frame.key] = {device, server};
            if (was_offline.contains(frame.key))
                device->set_offline();
            if (!login_device_from_logins(service, device, server))
                continue;
            if (has_old_firmware(*device)) {
                device->set_old_fw_detected(true);
                ++old_firmware;
            }
        }
        if (old_firmware > 0)
            service.broadcast_message("old_fw_detected");

        std::map<std::string, registered_device> replaced;
        {
            std::lock_guard lock(registry.mutex);
            replaced.swap(registry.devices);
            registry.devices.swap(made);
        }
        // `replaced` lets the old devices go here, outside the registry's
        // lock: closing a Tesira connection may take a moment.
    }
    update_mirel_device_interfaces(service);
}

void update_mirel_device_interfaces(api &service) {
    std::lock_guard lock(service.devices.mutex);
    update_network_interface_settings(
        service, get_settings(service).get_string_or("selected_interface", ""));
    const std::string selected = get_settings(service).get_string_or("selected_interface", "");
    log_message("Updating Mirel devices interface to: \"" + escape_control_characters(selected) +
                "\"");
    bool any_mirel = false;
    service.get_generic_model("frames").for_each([&](const model &row) {
        any_mirel = is_associated(row) && !row.equals("frame_type", "tesira");
        return !any_mirel;
    });
    if (!any_mirel)
        return;
    const device_makers makers = current_device_makers();
    if (makers.set_network_interface)
        makers.set_network_interface(selected);
}

} // namespace orv
