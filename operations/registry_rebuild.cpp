#include "operations/device_registry.h"

#include "backend/model/model_compare.h"
#include "backend/model/model_errors.h"
#include "backend/service/api.h"
#include "backend/service/settings.h"
#include "common/for_each_in_parallel.h"
#include "common/logger.h"
#include "common/thread_shortage.h"
#include "devices/device.h"
#include "devices/tesira_instance_tag.h"
#include "operations/device_logins.h"
#include "operations/device_makers.h"
#include "operations/device_texts.h"
#include "operations/frame_rows.h"
#include "operations/monitoring.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace orv {

namespace {

// What a rebuild needs of one bound frame, copied under the table's lock.
struct bound_frame {
    std::string id;
    std::string key;
    std::string frame_type;
    device_binding binding; // the Tesira server, or the Mirel module class
};

std::vector<bound_frame> copy_bound_frames(api &service) {
    std::vector<bound_frame> frames;
    service.get_generic_model("frames").for_each([&](const model &row) {
        if (is_associated(row))
            frames.push_back({row.get_string_or("id", ""), row.get_string("device_id"),
                              row.get_string_or("frame_type", ""), binding_of(row)});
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
std::shared_ptr<amp::device> make_device(api &service, const device_makers &makers,
                                         const bound_frame &frame) {
    const std::string &server = frame.binding.server_address;
    if (frame.frame_type == "tesira") {
        if (!is_usable_instance_tag(frame.key)) {
            log_message("Frame " + frame.id + ": instance tag " + log_excerpt(frame.key) +
                        " cannot go into a command; no device made");
            return nullptr;
        }
        if (!is_ipv4_address(server)) {
            log_message("Frame " + frame.id + ": server address \"" + log_excerpt(server) +
                        "\" is no IPv4 address; no device made");
            return nullptr;
        }
        return makers.make_tesira
                   ? makers.make_tesira(server, frame.key, tesira_login_hooks_for(service, server))
                   : nullptr;
    }
    const std::string &module_class = frame.binding.module_class;
    std::shared_ptr<amp::device> device =
        makers.make_mirel ? makers.make_mirel(frame.key, module_class) : nullptr;
    if (!device && makers.make_mirel)
        log_message("Frame " + frame.id + ": \"" + log_excerpt(frame.key) +
                    "\" with module class \"" + log_excerpt(module_class) +
                    "\" names no Mirel device; no device made");
    return device;
}

// Making a device that does not answer waits out its first exchange (a
// second for a Mirel amplifier): a project prepared elsewhere, whose 1,500
// amplifiers are all absent here, takes 1,500 such waits. So many side by
// side that those fit in about 12 s, and no more: each is a thread of its
// own for the rebuild's length.
constexpr std::size_t rebuild_workers = 128;

// Under a task limit the rebuild may get fewer (a load at start, an import):
// it is slower then, never the end of the backend.
thread_shortage rebuild_threads("Device rebuild",
                                "its devices are made on the threads it has, the loading one "
                                "at least");

// A rebuild does not wait for the operations still running through the
// objects it replaces (a calibration holds its device for a minute), and a
// lookup meanwhile gets the old object, never waiting for an amplifier. So
// that one amplifier still serves one operation at a time, every object made
// for a key shares one lock: a new object takes the lock of any object of its
// key that is still alive (they all share it already), and joins them. The
// objects are known by weak references, forgotten once they are gone.
void share_lock_of_key(device_registry &registry, const std::string &key,
                       const std::shared_ptr<amp::device> &device) {
    std::vector<std::weak_ptr<amp::device>> &objects = registry.objects_made[key];
    for (const std::weak_ptr<amp::device> &earlier : objects)
        if (const std::shared_ptr<amp::device> alive = earlier.lock()) {
            device->device_mutex.share_with(alive->device_mutex);
            break;
        }
    objects.push_back(device);
}

void forget_objects_gone(device_registry &registry) {
    for (auto entry = registry.objects_made.begin(); entry != registry.objects_made.end();) {
        std::erase_if(entry->second, [](const auto &object) { return object.expired(); });
        entry = entry->second.empty() ? registry.objects_made.erase(entry) : std::next(entry);
    }
}

// The firmware is checked only on a device that answers and is logged in.
// A device behind a server that asked for a login could not read its table
// and version when it was made: it reads them now. A version still unknown
// (0, or not a number) is not taken for an old one, which would refuse every
// write to a device that may well be current.
bool has_old_firmware(amp::device &device) {
    if (!device.is_connected())
        return false;
    if (!device.params_valid)
        device.build_param_table();
    const float version = device.dico_version();
    const float minimum = device.min_req_dico_version();
    return !std::isnan(version) && version > 0.0f && version < minimum && !device.is_offline();
}

// What making devices found besides the devices: the pages hear of it once
// the new ones are in place.
struct making_news {
    std::atomic<int> old_firmware{0};
    std::atomic<int> asking_for_login{0};

    void tell(api &service) const {
        // Only now do the pages find what they are told about: the servers
        // that ask for a login (/api/login_devices) and the flagged devices.
        if (asking_for_login > 0)
            service.broadcast_message("login_required");
        if (old_firmware > 0)
            service.broadcast_message("old_fw_detected");
    }
};

// Makes the device of a bound frame, logs it in and checks its firmware;
// null (logged) when none could be made or the backend stops.
std::shared_ptr<amp::device> make_bound_device(api &service, const device_makers &makers,
                                               const bound_frame &frame, bool was_offline,
                                               making_news &news) {
    // A stopping backend needs no devices: a rebuild of many frames (a large
    // import) must not hold the stop up for minutes.
    if (service.quit_flag)
        return nullptr;
    std::shared_ptr<amp::device> device;
    try {
        device = make_device(service, makers, frame);
        if (!device)
            return nullptr;
        if (was_offline)
            device->set_offline();
        // A Mirel amplifier that left its first exchange unanswered is not
        // there: asking it for its firmware would only wait out more
        // time-outs. Its first monitor pass shows it offline and its retries
        // find it when it appears (the pass checks the firmware then). A
        // silent Tesira server fails its other exchanges at once, and its
        // login dialogue is what brings it back: those go on.
        if (frame.frame_type != "tesira" && device->unanswered_exchanges.load() > 0)
            return device;
        if (!login_device_from_logins(service, device, frame.binding.server_address)) {
            ++news.asking_for_login;
            return device;
        }
        if (has_old_firmware(*device)) {
            device->set_old_fw_detected(true);
            ++news.old_firmware;
        }
    } catch (const std::exception &e) {
        log_message("Frame " + frame.id + ": making its device failed: " + log_excerpt(e.what()));
    }
    return device;
}

// Whether the device registered under the frame's key was made for its
// binding.
bool serves_binding(device_registry &registry, const bound_frame &frame) {
    std::lock_guard lock(registry.mutex);
    const auto found = registry.devices.find(frame.key);
    return found != registry.devices.end() &&
           device_binding{found->second.server_address, found->second.module_class} ==
               frame.binding;
}

void log_key_collision(const bound_frame &frame) {
    // Two servers may use one instance tag: the first frame keeps the
    // device, rather than the operations of one frame reaching another
    // server's amplifier.
    log_message("Device key collision: frame " + frame.id + " is bound to \"" +
                log_excerpt(frame.key) +
                "\", which an earlier frame already uses; it gets no device");
}

// The rows of the frames whose binding changed, still there and bound, read
// as not yet answered: no row keeps "online" or a level of an amplifier that
// no longer serves it. Queued, so that they land behind what a pass through
// the old binding handed over before the change.
void show_not_yet_answered(api &service, const std::set<int> &frame_ids) {
    generic_model &frames = service.get_generic_model("frames");
    generic_model &channel_table = service.get_generic_model("channels");
    for (const int id : frame_ids) {
        std::optional<model> stored;
        try {
            stored = frames.get(id);
        } catch (const model_not_found &) {
            continue;
        }
        if (!is_associated(*stored))
            continue;
        model request;
        request.set("frame_id", std::to_string(id));
        request.set("channels", stored->get_string_or("channels", ""));
        model frame;
        std::vector<model> channels;
        try {
            models_from_request(request, frame, channels);
        } catch (const std::exception &) {
            continue; // a channel list that names no rows: the frame alone is not monitored
        }
        set_rows_unanswered(frame, channels);
        service.transaction_queue.push(table_update(frames, std::move(frame)));
        for (model &channel : channels)
            service.transaction_queue.push(table_update(channel_table, std::move(channel)));
    }
}

} // namespace

void generate_devices(api &service, bool keep_offline_marks) {
    device_registry &registry = service.devices;
    {
        std::lock_guard rebuild(registry.rebuild_mutex);
        // Read before the frames are: the set made from them settles the
        // binding changes announced so far, not those still to come.
        const std::uint64_t announced = registry.announced_changes();
        const std::set<std::string> was_offline =
            keep_offline_marks ? offline_keys(registry) : std::set<std::string>();
        const device_makers makers = current_device_makers();

        // Which frame gets each key, in table order.
        std::vector<bound_frame> frames;
        std::set<std::string> keys;
        for (bound_frame &frame : copy_bound_frames(service)) {
            if (frame.frame_type.empty())
                log_message("warn: associated frame did not have frame type, frame id: " +
                            frame.id);
            if (!keys.insert(frame.key).second) {
                log_key_collision(frame);
                continue;
            }
            frames.push_back(std::move(frame));
        }

        // Making a device talks to its amplifier or server, and one that does
        // not answer costs seconds: the devices are made side by side.
        std::vector<std::shared_ptr<amp::device>> devices(frames.size());
        making_news news;
        for_each_in_parallel(frames.size(), rebuild_workers, rebuild_threads, [&](std::size_t i) {
            devices[i] = make_bound_device(service, makers, frames[i],
                                           was_offline.contains(frames[i].key), news);
        });

        // Before the new objects are handed out, and while the old ones are
        // still registered (so alive).
        forget_objects_gone(registry);
        std::map<std::string, registered_device> made;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (devices[i]) {
                share_lock_of_key(registry, frames[i].key, devices[i]);
                made[frames[i].key] = {devices[i], frames[i].binding.server_address,
                                       frames[i].binding.module_class};
            }
        registry.replace_set(made, announced);
        news.tell(service);
        // `made` now holds the old devices: they go here, outside the
        // registry's lock (closing a Tesira connection may take a moment).
    }
    update_mirel_device_interfaces(service);
}

void remake_frame_devices(api &service, const rebound_frames &rebound) {
    if (rebound.empty())
        return;
    show_not_yet_answered(service, rebound.frames);
    device_registry &registry = service.devices;
    bool mirel_made = false;
    {
        std::lock_guard rebuild(registry.rebuild_mutex);
        const device_makers makers = current_device_makers();
        // Each key touched goes to the first frame bound to it, in table
        // order, as a rebuild gives it: a frame that lost a collision takes
        // the key once the frame before it has let it go.
        std::vector<bound_frame> frames;
        std::set<std::string> held;
        std::set<std::string> kept;
        std::set<std::string> rebound_ids;
        for (const int id : rebound.frames)
            rebound_ids.insert(std::to_string(id));
        for (bound_frame &frame : copy_bound_frames(service)) {
            if (!rebound.keys.contains(frame.key))
                continue;
            if (!held.insert(frame.key).second) {
                log_key_collision(frame);
                continue;
            }
            // A frame the change left as it was keeps its device (and the
            // connection it uses) when the key stays with it.
            if (!rebound_ids.contains(frame.id) && serves_binding(registry, frame)) {
                kept.insert(frame.key);
                continue;
            }
            frames.push_back(std::move(frame));
        }

        std::vector<std::shared_ptr<amp::device>> devices(frames.size());
        making_news news;
        for_each_in_parallel(frames.size(), rebuild_workers, rebuild_threads, [&](std::size_t i) {
            devices[i] = make_bound_device(service, makers, frames[i], false, news);
        });

        forget_objects_gone(registry);
        std::map<std::string, registered_device> made;
        std::map<std::string, registered_device> gone;
        std::string made_for;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (!devices[i])
                continue;
            share_lock_of_key(registry, frames[i].key, devices[i]);
            made[frames[i].key] = {devices[i], frames[i].binding.server_address,
                                   frames[i].binding.module_class};
            mirel_made = mirel_made || frames[i].frame_type != "tesira";
            made_for += (made_for.empty() ? "" : ", ") + frames[i].id;
        }
        // A key no frame holds any more, or whose device could not be made,
        // keeps no device of an old binding.
        for (const std::string &key : rebound.keys)
            if (!made.contains(key) && !kept.contains(key))
                gone[key];
        registry.replace_entries(made, gone);
        log_message("Binding changed: devices made anew for frame(s) " +
                    (made_for.empty() ? std::string("none") : made_for) + ", " +
                    std::to_string(gone.size()) + " device key(s) left without a device");
        news.tell(service);
        // `made` and `gone` now hold the old devices: they go here, outside
        // the registry's lock (closing a Tesira connection may take a moment).
    }
    if (mirel_made)
        update_mirel_device_interfaces(service);
}

void update_mirel_device_interfaces(api &service) {
    std::lock_guard lock(service.devices.mutex);
    update_network_interface_settings(
        service, get_settings(service).get_string_or("selected_interface", ""));
    const std::string selected = get_settings(service).get_string_or("selected_interface", "");
    log_message("Updating Mirel devices interface to: \"" + log_excerpt(selected) + "\"");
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

void keep_followed_interface(api *service) {
    const device_makers makers = current_device_makers();
    if (!makers.set_interface_follower)
        return;
    if (service == nullptr) {
        makers.set_interface_follower(nullptr);
        return;
    }
    makers.set_interface_follower([service](const std::string &, const std::string &to) {
        update_network_interface_settings(*service, to);
    });
}

} // namespace orv
