/*
 * Answers each text command from the `replies` map and records every command it is asked, both
 * under one mutex. The setters fill that map under the exact query strings that the route and
 * label reads send: a DSP letter, then a one-based module number.
 */
#include "tests/operations/scripted_mirel_device.h"

namespace tovo_test {

scripted_mirel_device::scripted_mirel_device()
    : orv::amp::mirel_device(MirelDeviceId{0x2A, 0x1F, 5}, table_built_by_derived{}) {}

void scripted_mirel_device::set_routes(
    const std::array<std::string, orv::amp::mirel_route_count> &routes) {
    for (int dsp = 0; dsp < orv::amp::mirel_dsp_count; ++dsp)
        for (int module = 0; module < orv::amp::mirel_module_count; ++module)
            replies["Dev.Route?" + orv::amp::dsp_letter(dsp) + " " + std::to_string(module + 1)] =
                routes[static_cast<std::size_t>(dsp * orv::amp::mirel_module_count + module)];
    // Both bridge pairs answer "0", which leaves every DSP unbridged.
    replies["Dev.BridgeMode?1"] = "0";
    replies["Dev.BridgeMode?2"] = "0";
}

void scripted_mirel_device::set_module_label(int dsp, const std::string &label) {
    replies["Mod.Mod.Label?" + orv::amp::dsp_letter(dsp)] = label;
}

void scripted_mirel_device::set_output_label(int dsp, int module, const std::string &label) {
    replies["Mod.Out.Label?" + orv::amp::dsp_letter(dsp) + " " + std::to_string(module + 1)] =
        label;
}

std::vector<std::string> scripted_mirel_device::commands() const {
    // The copy is taken under the same mutex that hbx_param appends under, so a reader never sees
    // a half-grown list.
    std::lock_guard lock(mutex_);
    return commands_;
}

std::uint32_t scripted_mirel_device::hbx_param(const std::string &command, std::string &reply) {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    const auto found = replies.find(command);
    // An unscripted query has already been recorded. It leaves `reply` empty and returns
    // `missing_code` instead of 0.
    if (found == replies.end()) {
        reply.clear();
        return missing_code;
    }
    reply = found->second;
    return 0;
}

} // namespace tovo_test
