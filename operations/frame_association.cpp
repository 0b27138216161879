/*
 * Binds a designed frame to another frame's device binding and undoes such a binding, both under
 * service.model_mutex. associate_frames counts a binding_change, then under the lock checks the
 * request against the last load and runs associate_checked. That step validates both frames and
 * their first four channels before it writes, records before and after rows in `rebound`, pairs
 * and updates the channels, moves their sweeps, and deletes `with`. Once the lock is released,
 * remake_devices rebuilds the noted devices. dissociate_frame copies the frame and its channels
 * into a new discovery frame and blanks the device state of the originals.
 */
#include "operations/frame_association.h"

#include "backend/model/model_errors.h"
#include "backend/service/api.h"
#include "common/logger.h"
#include "devices/tesira_instance_tag.h"
#include "operations/channel_list.h"

#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv {

namespace {

// Only the first four ids of each frame's channel list are read and paired by position; a shorter
// list is refused.
constexpr std::size_t channels_per_frame = 4;

// The frame attributes that belong to the device binding and its monitoring.
constexpr std::array frame_device_keys = {
    "device_id",           "serial_number",         "module_class",          "synced",
    "server_address",      "mon_network_status",    "mon_dirty_status",      "mon_frame_status",
    "mon_frame_reason",    "mon_chs_signal_status", "mon_chs_signal_reason", "mon_chs_load_reason",
    "mon_chs_load_status", "mon_chs_amp_reason",    "mon_chs_amp_status",    "temperature_psm",
    "temperature_slot"};

// The same for channel rows.
constexpr std::array channel_device_keys = {
    "device_id",         "synced",          "mon_network_status", "mon_frame_status",
    "mon_frame_reason",  "mon_amp_reason",  "mon_amp_status",     "mon_signal_status",
    "mon_signal_reason", "mon_load_reason", "mon_load_status",    "temperature"};

// Changed only through set_after_load_check; request_frames_open skips it while it is empty.
std::function<void()> after_load_check;

// A missing row becomes an empty optional rather than a model_not_found exception, so callers can
// refuse with a message; other exceptions still propagate.
std::optional<model> read_row(const generic_model &table, int id) {
    try {
        return table.get(id);
    } catch (const model_not_found &) {
        return std::nullopt;
    }
}

// All or nothing: the first missing id empties the whole result, so a partial channel set is never
// written. An empty id list yields an empty vector.
std::optional<std::vector<model>> read_channels(const generic_model &channels,
                                                const std::vector<int> &ids) {
    std::vector<model> rows;
    for (const int id : ids) {
        std::optional<model> row = read_row(channels, id);
        if (!row)
            return std::nullopt;
        rows.push_back(std::move(*row));
    }
    return rows;
}

// Logs the reason and returns 1, the refusal code, so a check can return it directly.
int refuse(const std::string &why) {
    log_message(why);
    return 1;
}

// Moves the measurements of channel `from` to channel `to`: each is inserted
// anew (with a new id) before the old row goes, so nothing is ever lost.
void move_sweeps(generic_model &sweeps, int from, int to) {
    // Each row is taken by value, so the edits below touch only the copy; clearing both the "id"
    // key and sweep.id keeps the insert from reusing old_id.
    for (model sweep : sweeps.find_all("channel_id", std::to_string(from))) {
        const int old_id = sweep.id;
        sweep.set("channel_id", std::to_string(to));
        sweep.erase("id");
        sweep.id = 0;
        sweeps.insert(sweep);
        sweeps.erase(old_id);
    }
}

void apply_change(api &service, generic_model &table, model change) {
    service.apply_transaction_holding_model(table_update(table, std::move(change)), false);
}

// Reads and checks both frames, their type, model and binding, the channel lists and the channel
// rows before the first write. Answers 1 on a refusal, 0 after the writes.
int associate_checked(int frame_id, int with_id, api &service, rebound_frames &rebound) {
    generic_model &frames = service.get_generic_model("frames");
    generic_model &channels = service.get_generic_model("channels");
    generic_model &sweeps = service.get_generic_model("impedance_sweeps");

    const std::optional<model> frame = read_row(frames, frame_id);
    const std::optional<model> with = read_row(frames, with_id);
    // Names the missing frame: if `frame` exists, `with` is the missing one, e.g. frames 3 and 9
    // with 9 absent log "frame 9 does not exist".
    if (!frame || !with)
        return refuse("Can not associate frames: frame " +
                      std::to_string(frame ? with_id : frame_id) + " does not exist");
    // This refusal logs nothing, unlike the checks that follow.
    if (!frame->has("frame_type") || !with->has("frame_type"))
        return 1;
    const std::string &type = frame->get_string("frame_type");
    if (type != with->get_string("frame_type") || !frame->has("model") || !with->has("model") ||
        frame->get_string("model") != with->get_string("model"))
        return refuse("Warning: Can not associate frames of different type and model...");

    // An absent or empty device_id means `with` has no binding to hand over.
    const std::string device_id = with->get_string_or("device_id", "");
    if (device_id.empty())
        return refuse("Can not associate frames: frame " + std::to_string(with_id) +
                      " is bound to no device");
    model frame_change(frame_id);
    frame_change.set("device_id", device_id);
    // Mirel bindings also carry the module class and Tesira bindings the server address; any other
    // type copies only device_id and synced.
    if (type == "mirel") {
        if (!with->has("module_class"))
            return refuse("Can not associate frames: frame " + std::to_string(with_id) +
                          " has no module class");
        frame_change.set("module_class", with->get_string("module_class"));
    } else if (type == "tesira") {
        if (!with->has("server_address"))
            return refuse("Can not associate frames: frame " + std::to_string(with_id) +
                          " has no server address");
        // The Tesira device id is checked as an instance tag before it is written.
        if (!is_usable_instance_tag(device_id))
            return refuse("Can not associate frames: the instance tag of frame " +
                          std::to_string(with_id) + " cannot go into a command");
        frame_change.set("server_address", with->get_string("server_address"));
    }
    frame_change.set("synced", "false");

    const auto own_ids = parse_channel_ids(frame->get_string_or("channels", ""));
    const auto with_ids = parse_channel_ids(with->get_string_or("channels", ""));
    // A list that fails to parse or holds fewer than four ids refuses, e.g. three ids fail the
    // size check.
    if (!own_ids || !with_ids || own_ids->size() < channels_per_frame ||
        with_ids->size() < channels_per_frame)
        return refuse("Can not associate frames: both must list four channels");
    const std::vector<int> own_first(own_ids->begin(), own_ids->begin() + channels_per_frame);
    const std::vector<int> with_first(with_ids->begin(), with_ids->begin() + channels_per_frame);
    const auto own_channels = read_channels(channels, own_first);
    const auto with_channels = read_channels(channels, with_first);
    if (!own_channels || !with_channels)
        return refuse("Can not associate frames: a channel of theirs does not exist");

    // `bound` is the frame as it will look once frame_change applies. `rebound` keeps before and
    // after rows for frame_id and a null after-row for with_id, which is about to go.
    model bound = *frame;
    bound.merge(frame_change);
    rebound.note(frame_id, &*frame, &bound);
    rebound.note(with_id, &*with, nullptr);
    apply_change(service, frames, std::move(frame_change));
    // Channels are paired by position: own_first[p] takes the device_id of with's p-th channel, or
    // the frame's device_id if that channel has none, and inherits its sweeps.
    for (std::size_t p = 0; p < channels_per_frame; ++p) {
        model channel_change(own_first[p]);
        channel_change.set("synced", "false");
        channel_change.set("device_id", (*with_channels)[p].get_string_or("device_id", device_id));
        apply_change(service, channels, std::move(channel_change));
        move_sweeps(sweeps, with_first[p], own_first[p]);
    }
    // Removes `with` and every channel row whose frame_id is with_id, including any beyond the
    // first four, once their sweeps have moved.
    frames.erase(with_id);
    channels.erase_where("frame_id", std::to_string(with_id));
    // Sent only after every write has succeeded.
    service.broadcast_message("sigupdate");
    return 0;
}

// Unlike association, any number of channels is accepted, zero included, and all are read before
// anything is written.
int dissociate_checked(int frame_id, api &service) {
    generic_model &frames = service.get_generic_model("frames");
    generic_model &channels = service.get_generic_model("channels");
    generic_model &sweeps = service.get_generic_model("impedance_sweeps");

    std::optional<model> frame = read_row(frames, frame_id);
    if (!frame)
        return refuse("Can not dissociate frame " + std::to_string(frame_id) +
                      ": it does not exist");
    const auto ids = parse_channel_ids(frame->get_string_or("channels", ""));
    if (!ids)
        return refuse("Can not dissociate frame " + std::to_string(frame_id) +
                      ": its channel list is not a list of ids");
    const auto channel_rows = read_channels(channels, *ids);
    if (!channel_rows)
        return refuse("Can not dissociate frame " + std::to_string(frame_id) +
                      ": a channel of it does not exist");

    // The discovery frame that keeps the binding.
    model discovered = *frame;
    // New ids come from the tables and go into both the id field and the "id" attribute, so the
    // copies cannot collide with the originals.
    discovered.id = frames.take_next_id();
    discovered.set("id", std::to_string(discovered.id));
    discovered.set("__origin__", "discovery");
    discovered.set("synced", "false");
    std::vector<int> copies;
    for (const model &channel : *channel_rows) {
        model copy = channel;
        copy.id = channels.take_next_id();
        copy.set("id", std::to_string(copy.id));
        copy.set("frame_id", std::to_string(discovered.id));
        copy.set("synced", "0");
        channels.insert(copy);
        copies.push_back(copy.id);
        // Each channel's sweeps follow its copy, while the original row stays in place and loses
        // its binding below.
        move_sweeps(sweeps, channel.id, copy.id);
    }
    // The copied ids follow the order of the original list and are written once every copy exists.
    discovered.set("channels", format_channel_ids(copies));
    frames.insert(discovered);

    // Each key is set to an empty text rather than removed; the frame keeps its id, its channel
    // list and its design attributes.
    model frame_change(frame_id);
    for (const char *key : frame_device_keys)
        frame_change.set(key, "");
    apply_change(service, frames, std::move(frame_change));
    // Every channel in the list is cleared, not only the first four.
    for (const int id : *ids) {
        model channel_change(id);
        for (const char *key : channel_device_keys)
            channel_change.set(key, "");
        apply_change(service, channels, std::move(channel_change));
    }
    service.broadcast_message("sigupdate");
    return 0;
}

// False, logged, when a load has replaced the project since `request` was
// made. Called under model_mutex, so no load can come before the change.
bool request_frames_open(const model *request, api &service) {
    // Without a request there is no load to compare against, so the change goes ahead and the test
    // hook does not run.
    if (!request)
        return true;
    if (service.made_before_last_load(request->id)) {
        log_message("Request " + log_excerpt(request->get_string_or("method", "")) + " (id " +
                    std::to_string(request->id) +
                    ") changes nothing: a load replaced the project after the request was made");
        return false;
    }
    // Runs while model_mutex is still held, between the load check and the first write.
    if (after_load_check)
        after_load_check();
    return true;
}

} // namespace

// Replaces any earlier hook; an empty function turns the hook off.
void set_after_load_check(std::function<void()> hook) {
    after_load_check = std::move(hook);
}

int associate_frames(int frame_id, int with, api &service, const model *request) {
    // Refused before any lock is taken or any binding change is counted.
    if (frame_id == with)
        return refuse("Can not associate frame " + std::to_string(frame_id) + " with itself");
    // Counted before the tables change, and held until the frame's device
    // has been made anew: its requests meanwhile wait for that device.
    const binding_change change(service.devices);
    // Filled by associate_checked only once all of its checks pass, so it stays empty after a
    // refusal.
    rebound_frames rebound;
    int code = 1;
    {
        // One at a time, too: a double-clicked association on two processing
        // threads could otherwise bind two frames to one device.
        std::lock_guard lock(service.model_mutex);
        // This return skips remake_devices.
        if (!request_frames_open(request, service))
            return 1;
        try {
            // An exception from the tables or the service becomes a logged refusal with code 1.
            code = associate_checked(frame_id, with, service, rebound);
        } catch (const std::exception &e) {
            code = refuse(std::string("Association failed: ") + log_excerpt(e.what()));
        }
    }
    // Never under model_mutex: making a device talks to its amplifier.
    service.remake_devices(rebound);
    return code;
}

int dissociate_frame(int frame_id, api &service, const model *request) {
    // The lock is held for the whole call, because no device is remade afterwards.
    std::lock_guard lock(service.model_mutex);
    if (!request_frames_open(request, service))
        return 1;
    try {
        return dissociate_checked(frame_id, service);
    } catch (const std::exception &e) {
        return refuse(std::string("Dissociation failed: ") + log_excerpt(e.what()));
    }
}

} // namespace orv
