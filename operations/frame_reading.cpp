#include "operations/frame_reading.h"

#include "backend/service/api.h"
#include "catalogue/value_text.h"
#include "common/logger.h"
#include "common/strings.h"
#include "devices/device.h"
#include "devices/tesira_read_cache.h"
#include "operations/device_family.h"
#include "operations/frame_rows.h"
#include "operations/frame_transfer.h"
#include "operations/monitor_fields.h"
#include "operations/unanswered_watch.h"

#include <cstdio>
#include <exception>
#include <mutex>

namespace orv {

namespace {

// The cache serves repeated reads of one command during a parameter read
// only; it is off again on every way out.
class read_cache_scope {
public:
    explicit read_cache_scope(amp::device &device) : device_(device) { device_.enable_caching(); }
    ~read_cache_scope() { device_.disable_caching(); }
    read_cache_scope(const read_cache_scope &) = delete;
    read_cache_scope &operator=(const read_cache_scope &) = delete;

private:
    amp::device &device_;
};

std::uint32_t get_frame_locked(amp::device &device, const model &request, api &service) {
    model frame;
    std::vector<model> channels;
    models_from_request(request, frame, channels);
    if (channels.size() != frame_channel_count) {
        log_message("frame " + std::to_string(frame.id) + " does not have " +
                    std::to_string(frame_channel_count) + " channels; not read");
        return operation_refused;
    }
    if (const std::uint32_t code = read_frame_info(device, frame, channels))
        return code;
    set_attr_in_models("synced", "true", frame, channels);
    if (const std::string *device_id = request.find("device_id");
        device_id && !frame_still_bound(service, frame.id, *device_id)) {
        log_message("frame " + std::to_string(frame.id) +
                    " is no longer bound to its device; what was read is dropped");
        return operation_refused;
    }
    queue_frame_models(service, request, frame, channels);
    return 0;
}

} // namespace

void set_addressed_attr(const std::string &key, int scope, int channel, model &frame,
                        std::vector<model> &channels, const std::string &text) {
    if (scope == 0) {
        frame.set(key, text);
        return;
    }
    if (channel < 0 || static_cast<std::size_t>(channel) >= channels.size())
        return;
    channels[static_cast<std::size_t>(channel)].set(key, text);
}

std::uint32_t get_labels(amp::device &device, model &frame, std::vector<model> &channels) {
    std::string name = "n/a";
    if (const std::uint32_t code = device.get_name(name))
        return code;
    frame.set("name", name);
    for (model &channel : channels)
        channel.set("frame_name", name);

    std::vector<std::string> names;
    if (const std::uint32_t code = device.get_channel_names(names))
        return code;
    if (names.empty())
        return 0;
    if (names.size() != channels.size())
        return operation_refused;
    for (std::size_t i = 0; i < names.size(); ++i)
        channels[i].set("name", names[i]);
    frame.set("channel_names", join_words(names));
    return 0;
}

std::uint32_t read_capabilities(amp::device &device, model &frame, std::vector<model> &channels) {
    frame.set("min_req_dico_version", amp::six_decimals(device.min_req_dico_version()));
    // The pilot-tone support comes with the model, read by the table build:
    // before that the field holds its default, not what the amplifier is.
    if (device.params_valid)
        set_attr_in_models("ptg2_support", bool_to_string(device.ptg2_support), frame, channels);
    // A version of 0 (or not a number) means neither version read answered,
    // and the flag that follows from the version says nothing either.
    const float version = device.dico_version();
    if (!(version > 0.0f))
        return amp::status_failed;
    frame.set("dico_version", amp::six_decimals(version));
    set_attr_in_models("ptg2_sequential_support", bool_to_string(device.ptg2_sequential_support),
                       frame, channels);
    return 0;
}

std::uint32_t read_mute(amp::device &device, std::vector<model> &channels) {
    for (std::size_t n = 0; n < frame_channel_count && n < channels.size(); ++n) {
        int mute = 0;
        if (const std::uint32_t code = device.get_mute(static_cast<unsigned>(n), mute))
            return code;
        channels[n].set("mute", std::to_string(mute));
    }
    return 0;
}

std::uint32_t read_bridging(amp::device &device, model &frame, std::vector<model> &channels) {
    bool any_bridged = false;
    for (std::size_t n = 0; n < frame_channel_count && n < channels.size(); ++n) {
        int bridged = 0;
        bool controls = false;
        if (const std::uint32_t code =
                device.get_bridge_mode(static_cast<unsigned>(n), bridged, controls))
            return code;
        channels[n].set("bridged", bool_to_string(bridged != 0));
        channels[n].set("controls_bridge", bool_to_string(controls));
        any_bridged = any_bridged || bridged != 0;
    }
    frame.set("bridged", bool_to_string(any_bridged));
    return 0;
}

std::uint32_t read_routing(amp::device &device, std::vector<model> &channels) {
    if (!is_mirel_device(device))
        return operation_refused;
    std::vector<std::string> routes;
    if (const std::uint32_t code = query_mirel_routes(device, routes))
        return code;
    const std::vector<int> routing = channel_routing(routes);
    static const char *const names[] = {"unrouted", "primary", "secondary"};
    for (std::size_t n = 0; n < routing.size() && n < channels.size(); ++n)
        if (routing[n] >= 0 && routing[n] <= 2)
            channels[n].set("routing", names[routing[n]]);
    return 0;
}

std::uint32_t read_params(amp::device &device, const std::vector<amp::param_descriptor> &params,
                          model &frame, std::vector<model> &channels, unanswered_watch *stop) {
    read_cache_scope cache(device);
    // Each read of a device that stopped answering waits out its retries;
    // once it counts as offline, or has lost its link (a Tesira server that
    // no longer takes the connection), the rest would only fail too, and
    // what was read is not the amplifier's state: the read fails.
    const auto lost = [&device] {
        if (device.is_offline() || !device.is_connected()) {
            log_message("The amplifier stopped answering during the parameter read");
            return true;
        }
        return false;
    };
    // In address order, so that the read cache reads each run of words once.
    for (const std::size_t index : amp::cache_read_order(params)) {
        if (lost())
            return amp::status_no_reply;
        const amp::param_descriptor &descriptor = params[index];
        amp::param_value raw{};
        const std::uint32_t code = device.get_single_param(descriptor, raw);
        if (stop && stop->found(code))
            return amp::status_no_reply;
        // A monitor pass has read too little once one value fails; the rest
        // would only stretch it.
        if (code != 0 && stop)
            return code;
        if (code != 0)
            continue;
        // A word this backend has no meaning for (a newer firmware's choice,
        // say) is logged and leaves the key out instead of ending the read.
        std::string text;
        if (amp::try_from_raw_value(descriptor, raw, text) != 0)
            continue;
        set_addressed_attr(descriptor.key, descriptor.scope, descriptor.channel, frame, channels,
                           text);
    }
    // Lost at the last reads, it has left their keys out all the same.
    return lost() ? amp::status_no_reply : 0;
}

std::uint32_t read_frame_info(amp::device &device, model &frame, std::vector<model> &channels,
                              unanswered_watch *stop) {
    // With `stop`, every read that goes unanswered ends the whole read.
    const auto unanswered = [stop](std::uint32_t code) { return stop && stop->found(code); };
    // The code a read that must succeed ends the whole read with (0: go on).
    const auto outcome = [&unanswered](std::uint32_t code) {
        return unanswered(code) ? amp::status_no_reply : code;
    };
    if (const std::uint32_t code = outcome(get_labels(device, frame, channels)))
        return code;

    int model_code = 0;
    std::string model_name;
    std::string frame_type;
    if (const std::uint32_t code = outcome(device.get_model(model_code, model_name, frame_type)))
        return code;
    frame.set("model_name", model_name);
    set_attr_in_models("model", std::to_string(model_code), frame, channels);
    set_attr_in_models("frame_type", frame_type, frame, channels);

    int power = 0;
    if (const std::uint32_t code = outcome(device.get_power_status(power)))
        return code;
    frame.set("power_status", std::to_string(power));

    if (unanswered(read_mute(device, channels)) ||
        unanswered(read_bridging(device, frame, channels)) ||
        unanswered(read_routing(device, channels)) ||
        unanswered(read_device_labels(device, channels)) ||
        unanswered(read_capabilities(device, frame, channels)))
        return amp::status_no_reply;

    if (power != 0) {
        bool offline = false;
        if (unanswered(read_monitor_status(device, frame, channels, offline)))
            return amp::status_no_reply;
    }

    std::vector<amp::param_descriptor> params;
    if (const std::uint32_t code = outcome(device.get_param_list(all_params_list, params)))
        return code;
    return read_params(device, params, frame, channels, stop);
}

std::uint32_t get_frame(const std::shared_ptr<amp::device> &device, const model &request,
                        api &service) {
    std::lock_guard lock(device->device_mutex);
    try {
        return get_frame_locked(*device, request, service);
    } catch (const std::exception &e) {
        log_message(std::string("get_frame: ") + log_excerpt(e.what()));
        return operation_refused;
    }
}

} // namespace orv
