#include "operations/monitoring.h"

#include "backend/model/model_errors.h"
#include "backend/model/model_json.h"
#include "backend/service/api.h"
#include "backend/service/request_dispatcher.h"
#include "common/logger.h"
#include "devices/device.h"
#include "operations/change_detection.h"
#include "operations/device_family.h"
#include "operations/device_registry.h"
#include "operations/frame_reading.h"
#include "operations/frame_rows.h"
#include "operations/monitor_fields.h"
#include "operations/status_aggregation.h"
#include "operations/unanswered_watch.h"
#include "operations/unasked_amplifiers.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>

namespace orv {

namespace {

const char *const rows_gone_message =
    "model not found for monitor request (likely cause: monitor requests scheduled for "
    "existing frames before a new/open project request was processed, after processing it "
    "the frames/channels are gone, or associated frame";

void set_network_status(const char *status, model &frame, std::vector<model> &channels) {
    set_attr_in_models("mon_network_status", status, frame, channels);
}

void copy_frame_status_to_channels(const model &frame, std::vector<model> &channels) {
    for (model &channel : channels) {
        channel.set("mon_frame_status", frame.get_string("mon_frame_status"));
        channel.set("mon_frame_reason", frame.get_string("mon_frame_reason"));
    }
}

// Only the attributes whose text differs from the stored row, with the id:
// a pass must not write back values it merely read unchanged over edits
// that reached the table meanwhile.
model changed_attributes(const model &kept, const model &stored) {
    model changed(kept.id);
    for (const auto &[key, text] : kept.attributes())
        if (key != "id" && !stored.equals(key, text))
            changed.set(key, text);
    return changed;
}

bool same_rows(const std::vector<model> &working, const std::vector<model> &stored) {
    if (working.size() != stored.size())
        return false;
    for (std::size_t i = 0; i < working.size(); ++i)
        if (working[i].id != stored[i].id)
            return false;
    return true;
}

// Every level unknown, the frame's on its channels too, and the aggregates
// that follow from them.
void set_levels_unknown(model &frame, std::vector<model> &channels) {
    set_offline_status(frame, channels);
    copy_frame_status_to_channels(frame, channels);
    aggregate_channel_status(channels, frame);
}

// Offline, every level unknown. An amplifier this computer could not ask
// (no descriptor for its socket) is no silent one: its frame's reason, on
// the frame and every channel, says why, so that the installer looks at the
// PC's limit rather than for a dead amplifier.
void show_rows_offline(const amp::device &device, model &frame, std::vector<model> &channels) {
    set_rows_unanswered(frame, channels);
    const std::string why = device.unasked_reason();
    if (why.empty())
        return;
    frame.set("mon_frame_reason", why);
    copy_frame_status_to_channels(frame, channels);
}

// An amplifier that left a read unanswered, or could not be read pass after
// pass, counts as offline from there: its next try comes with the offline
// retry, not every second, and its rows say so at once.
void show_offline(amp::device &device, model &frame, std::vector<model> &channels) {
    device.set_offline();
    show_rows_offline(device, frame, channels);
}

// Keeps the count of the amplifiers not asked, which the log gives once it
// settles (unasked_amplifiers.h), in place of a line per amplifier.
void tally_asked(const amp::device &device, const model &request) {
    const std::string amplifier = request.get_string_or("device_id", "");
    if (amplifier.empty())
        return;
    const std::string why = device.unasked_reason();
    const auto now = unasked_amplifiers::clock::now();
    if (why.empty())
        unasked_amplifiers::process().asked(amplifier, now);
    else
        unasked_amplifiers::process().note(amplifier, why, now);
}

// How the reads of a pass ended.
enum class pass_reads { all_read, failed, unanswered };

// The reads of a pass, in order: monitor status, power, capabilities, power
// again, mute, live parameters. The pass ends at the first that fails: one
// left unanswered waits out its retries (a second for a Mirel amplifier, 8 s
// for a Tesira command), one answered with what cannot be read waits out its
// time-outs as well or tells nothing more than the next would, and either
// leaves the rows as far as they were read. A read that failed writes
// nothing; the levels it leaves unknown are the only exception.
pass_reads read_live_state(amp::device &device, model &frame, std::vector<model> &channels,
                           unanswered_watch &watch) {
    const auto outcome = [&watch](std::uint32_t code) {
        if (watch.found(code))
            return pass_reads::unanswered;
        return code == 0 ? pass_reads::all_read : pass_reads::failed;
    };
    bool offline = false;
    const pass_reads status = outcome(read_monitor_status(device, frame, channels, offline));
    if (status == pass_reads::unanswered || offline)
        return pass_reads::unanswered;
    if (status != pass_reads::all_read)
        return status;
    int power = 0;
    const std::uint32_t power_code = device.get_power_status(power);
    if (watch.found(power_code))
        return pass_reads::unanswered;
    // Off, or not readable: no level the monitor read gave holds.
    if (power_code != 0 || power == 0)
        set_offline_status(frame, channels);
    copy_frame_status_to_channels(frame, channels);
    aggregate_channel_status(channels, frame);
    if (power_code != 0)
        return pass_reads::failed;
    // A device made while its amplifier or server was away has neither its
    // table nor the version that the table build reads: it answers now, so
    // both are read here, or the version would stay unknown for good.
    if (!device.params_valid)
        device.build_param_table();
    if (watch.found())
        return pass_reads::unanswered;
    if (const pass_reads read = outcome(read_capabilities(device, frame, channels));
        read != pass_reads::all_read)
        return read;
    if (const pass_reads read = outcome(device.get_power_status(power));
        read != pass_reads::all_read)
        return read;
    frame.set("power_status", std::to_string(static_cast<unsigned>(power)));
    if (const pass_reads read = outcome(read_mute(device, channels)); read != pass_reads::all_read)
        return read;
    std::vector<amp::param_descriptor> params;
    if (const pass_reads read = outcome(device.get_param_list(live_params_list, params));
        read != pass_reads::all_read)
        return read;
    return outcome(read_params(device, params, frame, channels, &watch));
}

// Counts a pass that could not read everything; true when it makes more
// than offline_after_failures in a row. Values that have stopped changing
// must not stand under "online" for long, whatever kept the pass from
// reading them.
bool unreadable_too_long(amp::device &device) {
    return device.failed_monitor_passes.fetch_add(1) + 1 > amp::offline_after_failures;
}

void show_frames_unanswering(const std::shared_ptr<amp::device> &device, const model &request,
                             api &service);

// Whether the stored frame row of the request already says "offline", with
// the reason the device gives (why it was not asked, or none).
bool shown_offline(const amp::device &device, const model &request, api &service) {
    const std::optional<int> id = parse_row_id(request.get_string_or("frame_id", ""));
    if (!id)
        return true;
    try {
        const model stored = service.get_generic_model("frames").get(*id);
        return stored.equals("mon_network_status", "offline") &&
               stored.get_string_or("mon_frame_reason", "") == device.unasked_reason();
    } catch (const model_not_found &) {
        return true;
    }
}

std::uint32_t fetch_monitor_data_locked(const std::shared_ptr<amp::device> &amplifier,
                                        const model &request, api &service) {
    amp::device &device = *amplifier;
    log_message("Fetching monitor data");
    model frame;
    std::vector<model> channels;
    models_from_request(request, frame, channels);
    if (channels.size() != frame_channel_count) {
        log_message("frame " + std::to_string(frame.id) + " does not have " +
                    std::to_string(frame_channel_count) + " channels; not monitored");
        return operation_refused;
    }
    set_network_status("online", frame, channels);
    set_offline_status(frame, channels);

    if (device.is_offline() &&
        amp::device::monotonic_ms() - device.last_access_ms.load() < offline_retry_interval_ms) {
        // Not due for a try. Rows that still say otherwise (the amplifier was
        // found silent when its device was made, or by another request, or
        // the project was saved while it answered) are told so now, without
        // an exchange: a row never shows "online" for an amplifier nobody hears.
        if (!shown_offline(device, request, service))
            show_frames_unanswering(amplifier, request, service);
        return operation_unsupported;
    }

    unanswered_watch watch(device);
    const pass_reads reads = read_live_state(device, frame, channels, watch);
    tally_asked(device, request);
    bool answered = reads == pass_reads::all_read;
    if (answered) {
        device.failed_monitor_passes.store(0);
    } else if (reads == pass_reads::unanswered) {
        device.failed_monitor_passes.fetch_add(1);
        show_offline(device, frame, channels);
    } else if (unreadable_too_long(device)) {
        log_message("The amplifier " + log_excerpt(request.get_string_or("device_id", "")) +
                    " could not be read in " + std::to_string(amp::offline_after_failures + 1) +
                    " monitor passes in a row: shown offline");
        show_offline(device, frame, channels);
    }

    int dirty = 0;
    if (const std::string *flag = frame.find("mon_dirty_status"))
        dirty = std::stoi(*flag);

    model kept_frame = frame;
    std::vector<model> kept_channels = channels;
    if (answered && dirty == 1 &&
        read_frame_info(device, frame, channels, &watch) == amp::status_no_reply) {
        answered = false;
        show_offline(device, kept_frame, kept_channels);
        show_offline(device, frame, channels);
    }

    std::vector<model> working;
    working.reserve(channels.size() + 1);
    working.push_back(frame);
    working.insert(working.end(), channels.begin(), channels.end());
    std::vector<model> stored;
    try {
        stored = pluck_frame_models(request, service);
    } catch (const model_not_found &) {
        log_message(rows_gone_message);
        return operation_refused;
    }
    if (!same_rows(working, stored) ||
        (request.has("device_id") &&
         !stored.front().equals("device_id", request.get_string("device_id"))) ||
        // A load since the request was made: the transactor drops its rows.
        // Otherwise rows read through an object the frame has left (a page
        // rebound it) must not stand over its new binding's.
        (!service.made_before_last_load(request.id) &&
         rebound_elsewhere(service, stored.front(), amplifier))) {
        log_message("frame " + std::to_string(frame.id) +
                    " changed its channels or its device during the pass; nothing written");
        return operation_refused;
    }

    working.front().erase("mon_dirty_status");
    model stored_frame = stored.front();
    stored.front().erase("mon_dirty_status");
    model diff;
    const bool differs = has_changes_differ(working, stored, diff);

    const bool mirel = is_mirel_device(device);
    bool non_live_differs = false;
    for (const auto &[key, text] : diff.attributes()) {
        if (is_non_live_param(mirel, key)) {
            log_printf("non-live param: %s", key.c_str());
            non_live_differs = true;
        }
    }

    if (differs) {
        log_message("** Monitoring detected changes. Writing to data model **");
        model frame_update = changed_attributes(kept_frame, stored_frame);
        std::vector<model> channel_updates;
        for (std::size_t i = 0; i < kept_channels.size(); ++i)
            channel_updates.push_back(changed_attributes(kept_channels[i], stored[i + 1]));
        if (non_live_differs && dirty == 1) {
            log_message("**NOT IN SYNC**");
            log_message(row_log_text(diff));
            set_attr_in_models("synced", "false", frame_update, channel_updates);
        }
        std::vector<model> channels_changed;
        for (model &update : channel_updates)
            if (update.size() > 1)
                channels_changed.push_back(std::move(update));
        generic_model &channel_table = service.get_generic_model("channels");
        if (frame_update.size() > 1)
            service.transaction_queue.push(table_update(service.get_generic_model("frames"),
                                                        std::move(frame_update), request.id));
        for (model &update : channels_changed)
            service.transaction_queue.push(
                table_update(channel_table, std::move(update), request.id));
    }

    // An offline device's version cannot be read, and its flag stays as it
    // is until it answers again.
    if (answered && !device.is_offline())
        check_firmware(device, service);
    return 0;
}

// The rows of the frames the request names (its `frame_id`, else every frame
// bound to its `device_id`) marked offline, every level unknown, as far as
// `device` still serves their binding.
void show_frames_unanswering(const std::shared_ptr<amp::device> &device, const model &request,
                             api &service) {
    const std::string device_id = request.get_string_or("device_id", "");
    if (device_id.empty())
        return;
    generic_model &frames = service.get_generic_model("frames");
    std::vector<model> named;
    if (const std::string *frame_id = request.find("frame_id")) {
        if (const std::optional<int> id = parse_row_id(*frame_id)) {
            try {
                named.push_back(frames.get(*id));
            } catch (const model_not_found &) {
            }
        }
    } else {
        named = frames.find_all("device_id", device_id);
    }
    for (const model &stored : named) {
        // Rebound meanwhile (or its devices rebuilt): the rows speak of
        // another device now, which the monitoring will ask itself.
        if (!stored.equals("device_id", device_id) || find_bound_device(service, stored) != device)
            continue;
        model rows_request;
        rows_request.set("frame_id", std::to_string(stored.id));
        rows_request.set("channels", stored.get_string_or("channels", ""));
        model frame;
        std::vector<model> channels;
        try {
            models_from_request(rows_request, frame, channels);
        } catch (const std::exception &) {
            continue;
        }
        if (channels.size() != frame_channel_count)
            continue;
        show_rows_offline(*device, frame, channels);
        queue_frame_models(service, request, frame, channels);
    }
}

} // namespace

void set_rows_unanswered(model &frame, std::vector<model> &channels) {
    set_network_status("offline", frame, channels);
    set_levels_unknown(frame, channels);
}

std::uint32_t run_showing_silence(const std::shared_ptr<amp::device> &device, const model &request,
                                  api &service, const std::function<std::uint32_t()> &operation) {
    unanswered_watch watch(*device);
    const std::uint32_t code = operation();
    if (code == 0 || !(watch.found(code) || device->is_offline()))
        return code;
    tally_asked(*device, request);
    // One not asked is counted, and the count logged once it settles.
    if (device->unasked_reason().empty())
        log_message("The amplifier " + log_excerpt(request.get_string_or("device_id", "")) +
                    " does not answer: shown offline");
    device->set_offline();
    show_frames_unanswering(device, request, service);
    return code;
}

void check_firmware(amp::device &device, api &service) {
    const float version = device.dico_version();
    const float minimum = device.min_req_dico_version();
    // A version of 0 means neither of the device's version reads answered:
    // that says nothing about its firmware, so the flag is left as it is.
    if (version == 0.0f)
        return;
    if (minimum > version) {
        if (device.is_old_fw_detected() || device.is_offline())
            return;
        std::string banner;
        if (device.login_required(banner))
            return;
        int power = 0;
        if (device.get_power_status(power) != 0)
            return;
        device.set_old_fw_detected(true);
        service.broadcast_message("old_fw_detected");
        return;
    }
    if (device.is_old_fw_detected())
        device.set_old_fw_detected(false);
}

std::uint32_t fetch_monitor_data(const std::shared_ptr<amp::device> &device, const model &request,
                                 api &service) {
    // A calibration or an impedance sweep holds the amplifier for a minute
    // or more, a read or write of its frame for seconds. Waiting for it would
    // hold up the monitoring round, and with it every other amplifier's
    // status: this amplifier's pass is left out instead, and its rows keep
    // what the last pass found. The next round tries again.
    std::unique_lock lock(device->device_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        log_debug("monitor pass skipped: the amplifier is busy with another operation");
        return 0;
    }
    try {
        return fetch_monitor_data_locked(device, request, service);
    } catch (const std::exception &e) {
        log_message(std::string("fetch_monitor_data: ") + log_excerpt(e.what()));
        return operation_refused;
    }
}

} // namespace orv
