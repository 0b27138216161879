/*
 * Turns the amplifiers reported by the device makers' discover hook into frame rows, and refreshes
 * the network interface before rebuilding the devices. refresh_network stores the chosen interface
 * in settings row 1 and hands it to the Mirel maker. It then runs discovery_to_frames and
 * generate_devices. discovery_to_frames holds model_mutex and looks up each distinct amplifier
 * name by device_id. A missing frame gets a new frame with four channels, a bound Mirel frame only
 * gets its module class updated, and a Tesira frame with that name is left alone. The data model
 * is saved in every case, but the dirty mark and "sigupdate" happen only when something changed.
 */
#include "operations/network_discovery.h"

#include "backend/model/model_errors.h"
#include "backend/service/api.h"
#include "backend/service/settings.h"
#include "common/logger.h"
#include "common/strings.h"
#include "operations/channel_list.h"
#include "operations/device_makers.h"
#include "operations/device_registry.h"

#include <mutex>
#include <set>
#include <vector>

namespace orv {

namespace {

// Each discovered frame gets this many channel rows, and their ids are joined by
// format_channel_ids into the frame's "channels".
constexpr int channels_per_frame = 4;

// The frame id is taken before the channel ids so that each channel can carry frame_id, and the
// frame is inserted only once its channel list is complete. For example, frame id 7 with channel
// ids 20..23 gives four channels with frame_id "7" and a frame whose list is formatted from [20,
// 21, 22, 23].
void add_discovery_frame(api &service, const discovered_amplifier &amplifier) {
    generic_model &frames = service.get_generic_model("frames");
    generic_model &channels = service.get_generic_model("channels");
    model frame(frames.take_next_id());
    frame.set("device_id", amplifier.name);
    frame.set("frame_type", "mirel");
    frame.set("__origin__", "discovery");
    frame.set("module_class", std::to_string(amplifier.module_class));
    std::vector<int> ids;
    for (int i = 0; i < channels_per_frame; ++i) {
        model channel(channels.take_next_id());
        channel.set("frame_id", std::to_string(frame.id));
        channel.set("device_id", amplifier.name);
        channel.set("frame_type", "mirel");
        channels.insert(channel);
        ids.push_back(channel.id);
    }
    frame.set("channels", format_channel_ids(ids));
    frames.insert(frame);
}

// Answers whether the frame bound to the amplifier changed.
bool update_bound_frame(generic_model &frames, const model &bound,
                        const discovered_amplifier &amplifier) {
    // A Tesira frame whose device_id equals the discovered name is never rewritten as a Mirel
    // frame.
    if (bound.equals("frame_type", "tesira")) {
        log_message("Device key collision: discovered amplifier " + log_excerpt(amplifier.name) +
                    " has the name of Tesira frame " + std::to_string(bound.id) +
                    "; the frame stays as it is");
        return false;
    }
    const std::string module_class = std::to_string(amplifier.module_class);
    // The class is compared as text, and an unchanged class gives false, so nothing is marked
    // dirty or broadcast.
    if (bound.equals("module_class", module_class))
        return false;
    // Only the class: a change made to the frame meanwhile stays, and a frame
    // erased meanwhile stays erased.
    model change(bound.id);
    change.set("module_class", module_class);
    // The result is what the table's update reports, so an update the table does not take counts
    // as no change.
    return frames.update(change);
}

} // namespace

// Without a discover hook the list is empty: nothing is created, the model is still saved, and the
// result is false.
bool discovery_to_frames(api &service) {
    const device_makers makers = current_device_makers();
    const std::vector<discovered_amplifier> found =
        makers.discover ? makers.discover() : std::vector<discovered_amplifier>();
    generic_model &frames = service.get_generic_model("frames");
    bool created = false;
    bool changed = false;
    std::set<std::string> seen;
    {
        // A frame found by its device is changed by its id: no load may
        // come in between and give the id to a frame of another project.
        std::lock_guard lock(service.model_mutex);
        for (const discovered_amplifier &amplifier : found) {
            // A name reported twice in one discovery is handled once, and its first occurrence
            // decides.
            if (!seen.insert(amplifier.name).second)
                continue;
            try {
                changed |=
                    update_bound_frame(frames, frames.find("device_id", amplifier.name), amplifier);
            } catch (const model_not_found &) {
                // model_not_found means no frame is bound to the name. Creating a frame also sets
                // changed, so the project becomes dirty and the pages are told.
                add_discovery_frame(service, amplifier);
                created = changed = true;
            }
        }
        if (changed)
            service.mark_project_dirty(frames);
    }
    // The save runs once the lock's scope has ended, whether or not anything changed.
    service.save_data_model_locked();
    if (changed)
        service.broadcast_message("sigupdate");
    // Only creation counts; a module class update alone gives false.
    return created;
}

bool refresh_network(api &service, const std::string &override_address) {
    update_network_interface_settings(service, override_address);
    log_message("Network interface selection override: " + log_excerpt(override_address));

    const model settings = get_settings(service);
    std::vector<std::string> available;
    // Interfaces are separated by tabs or blanks.
    split_string(settings.get_string_or("network_interface", ""), available, "\t ");
    // The override has been found on the host as the choice is
    // (update_network_interface_settings): an address of its network.
    const std::string chosen =
        choose_network_interface("", settings.get_string_or("selected_interface", ""), available);
    // The settings table's row 1 receives only the new selected_interface.
    model change(1);
    change.set("selected_interface", chosen);
    service.get_generic_model("settings").update(change);
    const device_makers makers = current_device_makers();
    if (makers.set_network_interface)
        makers.set_network_interface(chosen);

    log_message("Generating device list");
    log_message("using network interface: " + log_excerpt(chosen));
    log_message("Available interfaces: " + log_excerpt(join_words(available)));

    // Discovery may change a bound frame's module class.
    const binding_change rebinding(service.devices);
    const bool created = discovery_to_frames(service);
    // Called with false, so no device keeps an offline mark from before the rebuild.
    generate_devices(service, false);
    return created;
}

} // namespace orv
