/*
 * Writes project data to an amplifier: a whole frame, only a request's changed keys, or one
 * channel's mute. Each public entry locks the device's device_mutex and runs its *_locked helper
 * inside a try block, so any std::exception becomes code 1 through refuse. The helpers share the
 * frame-first row list from pluck_frame_models and map each parameter descriptor to a row through
 * its scope and channel. After a full write only the `synced` flag and freshly read labels are
 * queued back for the frame and its channels.
 */
#include "operations/frame_transfer.h"

#include "backend/model/model_json.h"
#include "backend/service/api.h"
#include "common/logger.h"
#include "common/strings.h"
#include "devices/device.h"
#include "operations/device_family.h"
#include "operations/frame_rows.h"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <string_view>

namespace orv {

namespace {

// Keys that identify the request; write_diffs erases them before matching the rest against
// parameter descriptors.
constexpr std::array<std::string_view, 7> diff_skip_keys = {
    "device_id", "id", "frame_id", "channel_id", "method", "status", "__type__"};

// A frame name or channel names the amplifier refuses fail the write; a
// family that keeps no channel names answers "unsupported", which is none.
std::uint32_t write_label(const char *what, std::uint32_t code) {
    // Zero lets the caller go on; any other code ends put_frame with that code.
    if (code == amp::status_ok || code == amp::status_unsupported)
        return 0;
    log_message(std::string(what) + " not written: ERR:" + std::to_string(code));
    return code;
}

model &addressed_row(const amp::param_descriptor &descriptor, std::vector<model> &rows) {
    // Scope 1 marks a per-channel parameter, so channel 2 maps to rows[3]; every other scope maps
    // to the frame row. Callers check channel_in_range first so the index stays inside the five
    // rows.
    return descriptor.scope == 1 ? rows[static_cast<std::size_t>(descriptor.channel) + 1]
                                 : rows.front();
}

bool channel_in_range(const amp::param_descriptor &descriptor) {
    // Non-channel scopes always pass; channel scopes need a channel from 0 to 3.
    return descriptor.scope != 1 ||
           (descriptor.channel >= 0 &&
            static_cast<std::size_t>(descriptor.channel) < frame_channel_count);
}

// One write of a model text; a text the device cannot turn into its word is
// refused like any other failed write.
std::uint32_t write_param(amp::device &device, const amp::param_descriptor &descriptor,
                          const std::string &text) {
    try {
        // The device's own codes pass through unchanged; only a thrown conversion failure turns
        // into 1.
        return device.put_single_param(descriptor, text);
    } catch (const std::exception &e) {
        log_message("cannot write " + descriptor.key + " \"" + log_excerpt(text) +
                    "\": " + log_excerpt(e.what()));
        return operation_refused;
    }
}

std::uint32_t refuse(const char *operation, const std::exception &e) {
    log_message(std::string(operation) + ": " + log_excerpt(e.what()));
    return operation_refused;
}

std::uint32_t put_frame_locked(amp::device &device, const model &request, api &service) {
    // Parse failures and missing rows throw here and reach the catch in put_frame.
    std::vector<model> rows = pluck_frame_models(request, service);
    if (!has_frame_channels(rows)) {
        log_message("frame " + std::to_string(rows.front().id) + " does not have " +
                    std::to_string(frame_channel_count) + " channels; nothing written");
        return operation_refused;
    }
    log_message("writing frame data to amp");
    const model &frame = rows.front();
    // A key absent from the frame row skips that label write instead of clearing the amplifier's
    // names; channel names are split at single blanks.
    if (const std::string *names = frame.find("channel_names"))
        if (const std::uint32_t code =
                write_label("channel names", device.set_channel_names(split_names(*names, " "))))
            return code;
    if (const std::string *name = frame.find("name"))
        if (const std::uint32_t code = write_label("frame name", device.set_name(*name)))
            return code;

    std::vector<amp::param_descriptor> params;
    // A failing list read ends the write before any parameter is touched.
    if (const std::uint32_t code = device.get_param_list(all_params_list, params))
        return code;
    for (const amp::param_descriptor &descriptor : params) {
        // Read-only and out-of-range descriptors are passed over without a message.
        if (descriptor.read_only || !channel_in_range(descriptor))
            continue;
        const model &row = addressed_row(descriptor, rows);
        const std::string *text = row.find(descriptor.key);
        if (!text) {
            // Either way the parameter is skipped and the write goes on; only keys that are not
            // pilot-tone keys log a warning.
            if (!is_pilot_tone_param(descriptor.key))
                log_printf("Warning: Parameter %s missing from data model. Should add default "
                           "value?",
                           descriptor.key.c_str());
            continue;
        }
        // The first failing parameter stops the loop; parameters already written stay on the
        // device.
        if (const std::uint32_t code = write_param(device, descriptor, *text)) {
            log_message("ERR:" + std::to_string(code));
            return code;
        }
    }

    // Only what this write changed goes back: the rows were copied before a
    // write that may take many seconds, and a page may have edited them since.
    model synced_frame(frame.id);
    // Channel ids keep the plucked order, so read_device_labels labels channel n on row n; for
    // devices it refuses, its code is ignored and only `synced` goes back.
    std::vector<model> synced_channels;
    for (std::size_t i = 1; i < rows.size(); ++i)
        synced_channels.emplace_back(rows[i].id);
    read_device_labels(device, synced_channels);
    set_attr_in_models("synced", "true", synced_frame, synced_channels);
    queue_frame_models(service, request, synced_frame, synced_channels);
    return 0;
}

std::uint32_t write_diffs_locked(amp::device &device, const model &request, api &service) {
    // A copy, so erasing the skip keys leaves the request itself intact.
    model keys = request;
    for (const std::string_view key : diff_skip_keys)
        keys.erase(key);

    // Read from the request, since channel_id is erased from the copy.
    const bool one_channel = request.has("channel_id");
    const std::vector<model> rows = pluck_frame_models(request, service);
    if (!has_frame_channels(rows))
        return operation_refused;
    int channel = -1;
    if (one_channel) {
        // Turns the channel's row id into its position 0..3; a channel outside this frame refuses
        // the write.
        channel = channel_position(rows, request.get<int>("channel_id"));
        if (channel < 0)
            return operation_refused;
    }

    std::string text = "writing diffs to amp: \n" + row_log_text(keys);
    std::vector<amp::param_descriptor> params;
    if (const std::uint32_t code = device.get_param_list(all_params_list, params))
        return code;
    // Each key is tried against every descriptor, so without channel_id a channel key is written
    // to each channel that has it; keys with no writable descriptor are ignored.
    for (const auto &[key, value] : keys.attributes()) {
        for (const amp::param_descriptor &descriptor : params) {
            if (descriptor.read_only || descriptor.key != key || !channel_in_range(descriptor))
                continue;
            // descriptor.channel is a position, compared with the position found above, not with
            // the row id.
            if (one_channel && descriptor.channel != channel)
                continue;
            if (const std::uint32_t code = write_param(device, descriptor, value)) {
                // The log then holds the requested keys and the one that failed; keys after it are
                // not written.
                text += log_excerpt(key) + " ERR:" + std::to_string(code) + "\n";
                log_message(text);
                return code;
            }
        }
    }
    log_message(text);
    return 0;
}

std::uint32_t set_channel_mute_locked(amp::device &device, const model &request, api &service) {
    const std::vector<model> rows = pluck_frame_models(request, service);
    if (!has_frame_channels(rows))
        return operation_refused;
    const int channel = channel_position(rows, request.get<int>("channel_id"));
    if (channel < 0)
        return operation_refused;
    const int mute = request.get<int>("mute");
    // The position was checked to be 0..3 before the cast; the mute value is passed on unchanged.
    return device.set_mute(static_cast<unsigned>(channel), static_cast<unsigned>(mute));
}

} // namespace

bool is_diff_skip_key(const std::string &key) {
    return std::find(diff_skip_keys.begin(), diff_skip_keys.end(), key) != diff_skip_keys.end();
}

std::uint32_t read_device_labels(amp::device &device, std::vector<model> &channels) {
    // Other devices get 1 and their rows are left untouched.
    if (!is_mirel_device(device))
        return operation_refused;
    std::vector<std::string> routed_names;
    if (const std::uint32_t code = device.get_routed_names(routed_names))
        return code;
    // At most four rows are labelled; extra rows are ignored and fewer rows stop the loop early.
    for (std::size_t n = 0; n < frame_channel_count && n < channels.size(); ++n) {
        // Channels beyond the routed names read get an empty routed name.
        channels[n].set("routed_name", n < routed_names.size() ? routed_names[n] : std::string());
        std::string module_label;
        std::string output_label;
        // Labels that could not be read are left out, not written empty over
        // the ones the amplifier has.
        if (device.get_channel_labels(static_cast<int>(n), module_label, output_label) != 0)
            continue;
        channels[n].set("mod_label", module_label);
        channels[n].set("dsp_label", output_label);
    }
    return 0;
}

std::uint32_t put_frame(const std::shared_ptr<amp::device> &device, const model &request,
                        api &service) {
    // The lock is taken outside the try, so it is still held while a failure is logged and
    // released on any return.
    std::lock_guard lock(device->device_mutex);
    try {
        return put_frame_locked(*device, request, service);
    } catch (const std::exception &e) {
        return refuse("put_frame", e);
    }
}

std::uint32_t write_diffs(const std::shared_ptr<amp::device> &device, const model &request,
                          api &service) {
    std::lock_guard lock(device->device_mutex);
    try {
        return write_diffs_locked(*device, request, service);
    } catch (const std::exception &e) {
        return refuse("write_diffs", e);
    }
}

std::uint32_t set_channel_mute(const std::shared_ptr<amp::device> &device, const model &request,
                               api &service) {
    std::lock_guard lock(device->device_mutex);
    try {
        return set_channel_mute_locked(*device, request, service);
    } catch (const std::exception &e) {
        return refuse("set_channel_mute", e);
    }
}

} // namespace orv
