#pragma once
// The amplifier status rule engine: fifteen monitor words -> a level and a
// reason code for the frame and, per channel, for its amp, load and signal.
// Each of 107 rules reads one bit field of one word and picks an outcome;
// the most urgent outcome (lowest priority number) wins. Every device family
// feeds it the same way, from its get_monitor_params.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orv::amp {

class device;

// The monitor data block: words 0..14 as the device delivers them. The
// engine reads words 0 (frame), 1, 3, 5, 7 (channel 0..3) and 12 (flags).
using monitor_words = std::array<std::uint32_t, 15>;

// The first 15 words of a device's list (a Mirel monitor payload, a Tesira
// "monitorData" list); false, `block` untouched, when the list is shorter.
bool take_monitor_words(const std::vector<std::uint32_t> &list, monitor_words &block);

// The engine's working record: word 0 the frame (level bits 30-31, reason
// 24-29); word 1 + c channel c (load level 30-31 / reason 24-29, amp 22-23 /
// 16-21, signal 14-15 / 8-13).
struct packed_status {
    std::array<std::uint32_t, 5> words{};
};

// frame level, frame reason, then per channel 0..3: amp level, amp reason,
// load level, load reason, signal level, signal reason.
inline constexpr std::size_t simplified_status_size = 26;

void apply_status_rules(const monitor_words &block, packed_status &status);

// Appends the 26 integers of the simplified status to `out`, which must be
// empty (a non-empty vector stops the program: a caller's broken invariant).
// Returns 0.
std::uint32_t compute_simplified_status(const monitor_words &block, std::vector<int> &out);

// Logs "frame status: %d %s" and, per channel, "ch %d, ampl status: %d %s",
// "ch %d, load status: %d %s", "ch %d, sign status: %d %s".
void dump_simplified_status(const packed_status &status);

struct status_reason_name {
    std::int64_t code;
    std::string_view text;
};
// Reason texts by code 0..46; codes 0 and 46 are empty.
extern const std::array<status_reason_name, 47> status_reason_names;
// The text of a reason code; empty for a code outside the table.
std::string_view status_reason_text(std::int64_t code);

// The device's dictionary version: one word of block {type 0, start 4, end 4}
// through the device's get_params, as a float (word 18 -> 18.0). The device's
// code passes through; a read of any other word count is 1. On failure
// `version` is left alone.
std::uint32_t get_dico_version(device &amplifier, float &version);

} // namespace orv::amp
