// The Mirel device's routing reads, routed channel names and the channel
// labels it writes back.
#include "catalogue/format_command.h"
#include "common/logger.h"
#include "devices/mirel_device.h"

namespace orv::amp {

// Route replies come in DSP-major order: every module 1..mirel_module_count of the first DSP, then
// the next DSP. Each reply is logged before its code is checked, so a failed query's text is
// logged too. On a failure the routes already appended stay in the vector.
std::uint32_t mirel_device::query_routes(std::vector<std::string> &routes) {
    for (int dsp = 0; dsp < mirel_dsp_count; ++dsp)
        for (int module = 1; module <= mirel_module_count; ++module) {
            std::string route;
            const std::uint32_t code =
                hbx_param("Dev.Route?" + dsp_letter(dsp) + " " + std::to_string(module), route);
            log_message(log_excerpt(route));
            if (code != status_ok)
                return code;
            routes.push_back(route);
        }
    return status_ok;
}

// bridged[0] comes from channel 0 and bridged[1] from channel 3. Only a mode value of exactly 1
// counts as bridged.
std::uint32_t mirel_device::get_bridge_modes(bridge_flags &bridged) {
    int value = 0;
    bool controls = false;
    std::uint32_t code = get_bridge_mode(0, value, controls);
    if (code != status_ok)
        return code;
    // This is stored before the channel 3 query, so a failure there leaves bridged[0] written and
    // bridged[1] as the caller had it.
    bridged[0] = value == 1;
    // Channel 3 asks for the second pair.
    code = get_bridge_mode(3, value, controls);
    if (code != status_ok)
        return code;
    bridged[1] = value == 1;
    return status_ok;
}

// The steps are routes, then one module label per DSP, then the bridge modes, the routing built
// from them, and one output label per routed source. The first failed query returns its code and
// leaves names untouched.
std::uint32_t mirel_device::get_routed_names(std::vector<std::string> &names) {
    std::vector<std::string> routes;
    std::uint32_t code = query_routes(routes);
    if (code != status_ok)
        return code;
    std::array<std::string, mirel_dsp_count> module_labels;
    for (int dsp = 0; dsp < mirel_dsp_count; ++dsp) {
        code = hbx_param("Mod.Mod.Label?" + dsp_letter(dsp), module_labels[dsp]);
        if (code != status_ok)
            return code;
    }
    bridge_flags bridged{};
    code = get_bridge_modes(bridged);
    if (code != status_ok)
        return code;
    channel_routing routing;
    get_routing(routes, bridged, routing);
    // Keyed by source, so two outputs fed by one source share a single entry, which is queried
    // once per output. The query numbers modules from 1 while source.module counts from 0; module
    // 0 is asked as 1.
    std::map<route_source, std::string> output_labels;
    for (const auto &[output, source] : routing) {
        code = hbx_param("Mod.Out.Label?" + dsp_letter(source.dsp) + " " +
                             std::to_string(source.module + 1),
                         output_labels[source]);
        if (code != status_ok)
            return code;
    }
    build_routed_names(module_labels, output_labels, routing, names);
    return status_ok;
}

// The channel is zero-based and the "#" queries number from 1, so channel 0 is "#1". The output
// label is asked only after the module label query succeeds.
std::uint32_t mirel_device::get_channel_labels(int channel, std::string &module_label,
                                               std::string &output_label) {
    const std::uint32_t code =
        hbx_param("Mod.Mod.Label?#" + std::to_string(channel + 1), module_label);
    if (code != status_ok)
        return code;
    return hbx_param("Mod.Out.Label?#" + std::to_string(channel + 1), output_label);
}

// The amplifier is only read until every name, the split and the routing have passed. A refusal
// before that point sends nothing.
std::uint32_t mirel_device::set_channel_names(const std::vector<std::string> &names) {
    if (refuse_write())
        return status_failed;
    if (names.size() != mirel_output_count) {
        log_message("TOVO channel names not compatible with Mirel: " +
                    std::to_string(names.size()) + " names for 4 channels");
        return status_failed;
    }
    for (const std::string &name : names)
        if (!acceptable_text("channel name", name, name))
            return status_failed;

    std::vector<std::string> routes;
    std::uint32_t code = query_routes(routes);
    if (code != status_ok)
        return code;
    bridge_flags bridged{};
    code = get_bridge_modes(bridged);
    if (code != status_ok)
        return code;
    channel_routing routing;
    get_routing(routes, bridged, routing);

    std::vector<std::string> module_labels, output_labels;
    if (!split_channel_names(names, routing, module_labels, output_labels)) {
        log_message("TOVO channel names not compatible with Mirel. Must have at least one dot in "
                    "name, and must not end with a dot");
        return status_failed;
    }
    if (!check_routing_compatible(routing, module_labels, output_labels)) {
        log_message("Mirel routing not compatible with TOVO!");
        return status_failed;
    }
    // Every label command is checked before the first goes out, so that a
    // label that cannot be sent leaves the amplifier's labels as they were.
    std::vector<std::string> commands;
    // Each channel contributes its module command and then its output command, so the command for
    // channel c and label l sits at index 2*c+l. For example, channel 2's output label is at index
    // 5; the check loop below relies on this order.
    for (int channel = 0; channel < mirel_output_count; ++channel) {
        commands.push_back(
            format_command("Mod.Mod.Label=#%d %s", channel + 1, module_labels[channel].c_str()));
        commands.push_back(
            format_command("Mod.Out.Label=#%d %s", channel + 1, output_labels[channel].c_str()));
    }
    for (int channel = 0; channel < mirel_output_count; ++channel)
        for (int label = 0; label < 2; ++label) {
            const std::string &text = label == 0 ? module_labels[channel] : output_labels[channel];
            if (!acceptable_text("channel label", text, commands[2 * channel + label]))
                return status_failed;
        }
    // Commands go out in the order built. A failed send stops there, and the labels already sent
    // stay written on the amplifier.
    for (const std::string &command : commands) {
        code = hbx_send(command);
        if (code != status_ok)
            return code;
    }
    return status_ok;
}

} // namespace orv::amp
