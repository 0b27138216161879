#pragma once
// How a Mirel amplifier's route table names its channels. Four DSPs, lettered
// A to D, carry six modules each; a route string per (DSP, module) marks with
// "X" at character 2k each amplifier output k (0 to 3) the module feeds. A
// channel is named after what feeds it: the DSP's module label, ".", and the
// module's output label.
#include <array>
#include <compare>
#include <map>
#include <string>
#include <vector>

namespace orv::amp {

inline constexpr int mirel_dsp_count = 4;
inline constexpr int mirel_module_count = 6;
inline constexpr int mirel_route_count = mirel_dsp_count * mirel_module_count;
inline constexpr int mirel_output_count = 4;

struct route_source {
    int dsp = 0;    // 0 to 3: A to D
    int module = 0; // 0 to 5: modules 1 to 6
    auto operator<=>(const route_source &) const = default;
};

// Output (0 to 3) -> the module that feeds it; unrouted outputs are absent.
using channel_routing = std::map<int, route_source>;
// [outputs 0-1 bridged, outputs 2-3 bridged]
using bridge_flags = std::array<bool, 2>;

// "A" to "D" for DSP 0 to 3.
std::string dsp_letter(int dsp);

// The output index (position / 2) of every "X" of the route string, in order;
// marks from position 8 on name no output and are skipped.
void count_output_usage(const std::string &route, std::vector<int> &outputs);

// Four entries, one per output: 0 no route marks it, 1 it is the first output
// a route marks, 2 a further output of a route that marks several. A later
// route overwrites what an earlier one set. Bridging is not looked at.
// `usages` is replaced.
void determine_routing(const std::vector<std::string> &routes, std::vector<int> &usages);

// The source of every routed output from the route strings in the order A1 ..
// A6, B1 .. D6 (missing strings mark nothing). The odd output of a bridged
// pair is left unrouted: its even partner drives it. A later (DSP, module)
// wins an output.
void get_routing(const std::vector<std::string> &routes, const bridge_flags &bridged,
                 channel_routing &routing);

// Appends four names: the DSP's module label, ".", the source's output label,
// or "Unrouted". Outputs that share a source get their position in that group
// (1, 2, ...) appended, in output order.
void build_routed_names(const std::array<std::string, mirel_dsp_count> &module_labels,
                        const std::map<route_source, std::string> &output_labels,
                        const channel_routing &routing, std::vector<std::string> &names);

// The text without one trailing digit ("Out12" -> "Out1", "7" -> ""); a text
// that does not end in a digit, or holds a line end before it, is unchanged.
std::string strip_trailing_number(const std::string &text);

// Splits each of the four names at its last "." into module and output label;
// outputs that share a source lose the group position build_routed_names
// appended. False when a name has no "." or ends with it.
bool split_channel_names(const std::vector<std::string> &names, const channel_routing &routing,
                         std::vector<std::string> &module_labels,
                         std::vector<std::string> &output_labels);

// Whether the labels fit the routing: every routed channel of one DSP carries
// the same module label, every routed channel of one source the same output
// label. Unrouted channels take no part.
bool check_routing_compatible(const channel_routing &routing,
                              const std::vector<std::string> &module_labels,
                              const std::vector<std::string> &output_labels);

} // namespace orv::amp
