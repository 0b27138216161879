/*
 * Turns a route table, one string per DSP and module, into facts about the four amplifier outputs.
 * It gives how often each output is marked, which source feeds each output (with bridged odd
 * outputs skipped), and a name per output. Names come from the labels in build_routed_names.
 * split_channel_names undoes that, removing the group position that build_routed_names appends to
 * outputs sharing a source. check_routing_compatible then verifies that the split labels agree per
 * DSP and per source.
 */
#include "devices/mirel_routing.h"

#include <set>

namespace orv::amp {
namespace {

// Route strings put one character per output with a separator between them.
constexpr size_t route_mark_spacing = 2;

// Output k is read at character 2k. For example, "- X - -" marks output 1 at index 2. A string too
// short to reach that character marks nothing.
bool marks_output(const std::string &route, int output) {
    const size_t at = route_mark_spacing * static_cast<size_t>(output);
    return at < route.size() && route[at] == 'X';
}

} // namespace

// No range check: any dsp is simply offset from 'A'.
std::string dsp_letter(int dsp) {
    return std::string(1, static_cast<char>('A' + dsp));
}

// Appends to outputs without clearing it first.
void count_output_usage(const std::string &route, std::vector<int> &outputs) {
    for (int output = 0; output < mirel_output_count; ++output)
        if (marks_output(route, output))
            outputs.push_back(output);
}

void determine_routing(const std::vector<std::string> &routes, std::vector<int> &usages) {
    usages.assign(mirel_output_count, 0);
    for (const std::string &route : routes) {
        std::vector<int> outputs;
        count_output_usage(route, outputs);
        // Given "- - X X", output 2 gets 1 and output 3 gets 2.
        for (size_t k = 0; k < outputs.size(); ++k)
            usages[outputs[k]] = k == 0 ? 1 : 2;
    }
}

// routing is not cleared here. A later index, which is a later DSP or module, overwrites an output
// set by an earlier one.
void get_routing(const std::vector<std::string> &routes, const bridge_flags &bridged,
                 channel_routing &routing) {
    for (int dsp = 0; dsp < mirel_dsp_count; ++dsp)
        for (int module = 0; module < mirel_module_count; ++module) {
            const size_t index = static_cast<size_t>(dsp * mirel_module_count + module);
            if (index >= routes.size())
                continue;
            for (int output = 0; output < mirel_output_count; ++output) {
                // Output 1 is skipped when bridged[0] is set, and output 3 when bridged[1] is set.
                if (output % 2 == 1 && bridged[output / 2])
                    continue;
                if (marks_output(routes[index], output))
                    routing[output] = {dsp, module};
            }
        }
}

void build_routed_names(const std::array<std::string, mirel_dsp_count> &module_labels,
                        const std::map<route_source, std::string> &output_labels,
                        const channel_routing &routing, std::vector<std::string> &names) {
    std::array<std::string, mirel_output_count> built;
    std::map<route_source, std::vector<int>> groups;
    for (int output = 0; output < mirel_output_count; ++output) {
        const auto routed = routing.find(output);
        if (routed == routing.end()) {
            built[output] = "Unrouted";
            continue;
        }
        const route_source &source = routed->second;
        const auto label = output_labels.find(source);
        // A source with no output label still gets "label." with an empty text after the dot.
        built[output] = module_labels[source.dsp] + "." +
                        (label != output_labels.end() ? label->second : std::string());
        groups[source].push_back(output);
    }
    // If D6 feeds outputs 2 and 3 with labels "ModD" and "Out", they become "ModD.Out1" and
    // "ModD.Out2". A source feeding one output gets no number.
    for (const auto &[source, members] : groups)
        if (members.size() > 1)
            for (size_t position = 0; position < members.size(); ++position)
                built[members[position]] += std::to_string(position + 1);
    // Appends to names and leaves existing entries untouched.
    names.insert(names.end(), built.begin(), built.end());
}

std::string strip_trailing_number(const std::string &text) {
    // The label grammar is "anything, then one digit" on a single line; a
    // plain scan keeps the cost linear whatever the length of the text.
    if (text.empty() || text.back() < '0' || text.back() > '9')
        return text;
    if (text.find_first_of("\r\n") != std::string::npos)
        return text;
    return text.substr(0, text.size() - 1);
}

// names.at throws std::out_of_range when fewer than four names are given. Splitting at the last
// dot lets a module label contain dots, so "ModD.Out2" splits into "ModD" and "Out2".
bool split_channel_names(const std::vector<std::string> &names, const channel_routing &routing,
                         std::vector<std::string> &module_labels,
                         std::vector<std::string> &output_labels) {
    module_labels.assign(mirel_output_count, {});
    output_labels.assign(mirel_output_count, {});
    std::map<route_source, int> group_sizes;
    for (int channel = 0; channel < mirel_output_count; ++channel) {
        const std::string &name = names.at(static_cast<size_t>(channel));
        const auto dot = name.rfind('.');
        // The labels of earlier channels have already been written when this returns false.
        if (dot == std::string::npos || dot + 1 == name.size())
            return false;
        module_labels[channel] = name.substr(0, dot);
        output_labels[channel] = name.substr(dot + 1);
        if (const auto routed = routing.find(channel); routed != routing.end())
            ++group_sizes[routed->second];
    }
    // Only sources feeding more than one output lose a digit, which mirrors the numbering
    // build_routed_names adds.
    for (const auto &[channel, source] : routing)
        if (channel >= 0 && channel < mirel_output_count && group_sizes[source] > 1)
            output_labels[channel] = strip_trailing_number(output_labels[channel]);
    return true;
}

bool check_routing_compatible(const channel_routing &routing,
                              const std::vector<std::string> &module_labels,
                              const std::vector<std::string> &output_labels) {
    std::map<int, std::set<std::string>> by_dsp;
    std::map<route_source, std::set<std::string>> by_source;
    for (const auto &[channel, source] : routing) {
        // at throws std::out_of_range for a routed channel beyond the label vectors.
        by_dsp[source.dsp].insert(module_labels.at(static_cast<size_t>(channel)));
        by_source[source].insert(output_labels.at(static_cast<size_t>(channel)));
    }
    for (const auto &[dsp, labels] : by_dsp)
        if (labels.size() > 1)
            return false;
    for (const auto &[source, labels] : by_source)
        if (labels.size() > 1)
            return false;
    return true;
}

} // namespace orv::amp
