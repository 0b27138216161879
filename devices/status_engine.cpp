/*
 * Turns the amplifier's monitor words into a level and a reason code for the frame and for each
 * channel's load, amp and signal aspects. Each rule in a compile-time table reads one bit field of
 * one word and uses its value to pick an outcome word from a list. `apply_status_rules` walks the
 * table and packs the winning outcomes into `packed_status`. `compute_simplified_status` then
 * flattens that record into 26 integers, and `dump_simplified_status` logs it with reason texts.
 * `get_dico_version` is a separate one-word read through the device.
 */
#include "devices/status_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/logger.h"
#include "devices/device.h"

namespace orv::amp {
namespace {

// An outcome word: priority bits 0-7 (lower is more urgent, 255 none), reason
// 8-13, then the nibbles load 16-19, amp 20-23, signal 24-27, frame 28-31. An
// aspect nibble is level + 1, with bit 3 set to reach all four channels
// instead of the rule's own; the frame nibble is level + 1; 0 leaves it alone.
constexpr std::uint32_t outcome(unsigned priority, unsigned reason, unsigned frame, unsigned load,
                                unsigned amp, unsigned signal) {
    // Nothing is masked here, so each caller must keep the reason below 64 and every nibble below
    // 16, or it spills into the next field. Example: frame_fault(30, 17) packs priority 30, reason
    // 17 << 8, frame nibble 3 (level 2) << 28 and nibble 12 (level 3 on all channels) in load, amp
    // and signal.
    return priority | reason << 8 | load << 16 | amp << 20 | signal << 24 | frame << 28;
}
// Its low byte is 255, which the engine reads as "no priority" and skips. Its other bits are
// therefore never looked at.
constexpr std::uint32_t no_outcome = 0xFFFF;
constexpr unsigned keep = 0; // nibble: leave alone
// Level 0 still gives a nonzero nibble (1), which keeps it apart from `keep`.
constexpr unsigned lv(unsigned level) {
    return level + 1;
} // the rule's channel
// For example, all(3) = 4 | 8 = 12. The engine strips bit 3 with `& 7` and subtracts 1 to get
// level 3 back.
constexpr unsigned all(unsigned level) {
    return (level + 1) | 8u;
} // all four channels

// A frame-wide fault: the frame at level 2, every aspect of every channel at 3.
constexpr std::uint32_t frame_fault(unsigned priority, unsigned reason) {
    // Priorities and reasons passed in set the frame's reason too, since the frame field takes the
    // outcome's reason whenever its priority is the most urgent so far.
    return outcome(priority, reason, lv(2), all(3), all(3), all(3));
}
constexpr std::uint32_t frame_warning(unsigned priority, unsigned reason) {
    // Touches only the frame, at level 1, and leaves every channel aspect as it was.
    return outcome(priority, reason, lv(1), keep, keep, keep);
}

// Bits 0-7; 255 marks an entry that selects nothing.
constexpr std::uint32_t priority_of(std::uint32_t o) {
    return o & 0xFF;
}
// Six bits, the same width that set_field stores for each reason.
constexpr std::uint32_t reason_of(std::uint32_t o) {
    return (o >> 8) & 0x3F;
}

// A rule extracts `(block[word] >> shift) & ((1 << width) - 1)` and uses that value as an index
// into `outcomes`.
struct status_rule {
    const std::uint32_t *outcomes;
    std::uint8_t count; // entries of `outcomes`; field values at or above select nothing
    // Used only for nibbles without bit 3. Every rule on words 0 and 12 keeps the default channel
    // 0.
    std::uint8_t channel;
    std::uint8_t word;
    std::uint8_t shift;
    std::uint8_t width;
};

// Outcome lists of the rules on word 0 (the amplifier status word).
constexpr std::uint32_t w0_bit0[] = {outcome(18, 0, keep, all(3), all(3), all(3))};
// Each list is indexed by field value. A leading no_outcome means a clear bit does nothing. The
// single-entry list above acts only on a clear bit 0, and only while word 0 is nonzero.
constexpr std::uint32_t w0_psu_fault[] = {no_outcome, frame_fault(30, 17)};
constexpr std::uint32_t w0_pal_active[] = {no_outcome, frame_warning(47, 29)};
constexpr std::uint32_t w0_audio_fault[] = {no_outcome, frame_fault(5, 3)};
// A 2-bit field: 1 raises a frame warning, 2 a frame fault, and 3 is past the list, so it selects
// nothing.
constexpr std::uint32_t w0_psu_temp[] = {no_outcome, frame_warning(51, 36), frame_fault(17, 12)};
constexpr std::uint32_t w0_bit6[] = {no_outcome, outcome(64, 0, keep, keep, keep, keep)};
// Only field value 2 acts, setting the frame to level 2; values 0, 1 and 3 select nothing.
constexpr std::uint32_t w0_dsp_temp[] = {no_outcome, no_outcome,
                                         outcome(18, 13, lv(2), keep, keep, keep)};
// Sets the frame to level 2 and the load aspect of every channel to level 3.
constexpr std::uint32_t w0_sens_fault[] = {no_outcome, outcome(3, 2, lv(2), all(3), keep, keep)};
// The lv(3) signal nibble reaches only channel 0, the default channel of word-0 rules. Value 2
// gives a frame warning, and value 3 selects nothing.
constexpr std::uint32_t w0_selftest[] = {no_outcome, outcome(29, 43, lv(2), all(3), all(3), lv(3)),
                                         frame_warning(29, 44)};
constexpr std::uint32_t w0_upgrade_psu[] = {no_outcome, frame_warning(60, 45)};

// Outcome lists of the 21 rules on a channel status word (words 1, 3, 5, 7).
constexpr std::uint32_t ch_signal[] = {outcome(62, 0, keep, keep, keep, lv(0)),
                                       outcome(61, 0, keep, keep, keep, lv(3))};
// Unlike the other channel rules, the signal and load bits act on both values. A clear bit sets
// level 3 and a set bit sets level 0, at the low urgency of 62 and 61, so any more urgent outcome
// on that aspect overrides them.
constexpr std::uint32_t ch_load[] = {outcome(62, 0, keep, lv(3), keep, keep),
                                     outcome(61, 0, keep, lv(0), keep, keep)};
constexpr std::uint32_t ch_cal_active[] = {no_outcome, outcome(31, 26, keep, keep, keep, lv(2))};
constexpr std::uint32_t ch_uncertain_load[] = {no_outcome,
                                               outcome(59, 42, keep, lv(1), keep, keep)};
constexpr std::uint32_t ch_bit12[] = {no_outcome, outcome(66, 0, keep, keep, keep, keep)};
constexpr std::uint32_t ch_over_count[] = {no_outcome, outcome(56, 39, keep, lv(1), keep, keep)};
constexpr std::uint32_t ch_under_count[] = {no_outcome, outcome(54, 38, keep, lv(1), keep, keep)};
constexpr std::uint32_t ch_spkr_short[] = {no_outcome, outcome(57, 40, keep, lv(1), keep, keep)};
constexpr std::uint32_t ch_spkr_damaged[] = {no_outcome, outcome(58, 41, keep, lv(1), keep, keep)};
constexpr std::uint32_t ch_bit19[] = {no_outcome, outcome(62, 0, keep, keep, keep, keep)};
constexpr std::uint32_t ch_bit20[] = {no_outcome, outcome(63, 0, keep, keep, keep, keep)};
constexpr std::uint32_t ch_bit21[] = {no_outcome, outcome(65, 0, keep, keep, keep, keep)};
constexpr std::uint32_t ch_wrong_load[] = {no_outcome, outcome(29, 25, keep, lv(2), keep, keep)};
constexpr std::uint32_t ch_bit23[] = {no_outcome, outcome(53, 0, keep, lv(0), keep, keep)};
constexpr std::uint32_t ch_current_clip[] = {no_outcome, outcome(34, 27, keep, keep, keep, lv(2))};
constexpr std::uint32_t ch_voltage_clip[] = {no_outcome, outcome(36, 30, keep, keep, keep, lv(2))};
constexpr std::uint32_t ch_no_load[] = {no_outcome, outcome(25, 22, keep, lv(2), keep, keep)};
// A 2-bit field at bits 27-28: 1 puts the amp at level 1, 2 raises load, amp and signal, and 3
// selects nothing.
constexpr std::uint32_t ch_temp[] = {no_outcome, outcome(52, 37, keep, keep, lv(1), keep),
                                     outcome(19, 21, keep, lv(3), lv(2), lv(3))};
constexpr std::uint32_t ch_short_circuit[] = {no_outcome,
                                              outcome(26, 23, keep, lv(2), keep, lv(3))};
constexpr std::uint32_t ch_vhf_fault[] = {no_outcome, outcome(34, 28, keep, keep, keep, lv(2))};
constexpr std::uint32_t ch_service[] = {no_outcome, outcome(28, 24, keep, lv(3), lv(2), lv(3))};

// Outcome lists of the rules on word 12 (mains, power supply, limiters, service).
constexpr std::uint32_t w12_mains_low[] = {no_outcome, frame_fault(22, 16)};
constexpr std::uint32_t w12_mains_high[] = {no_outcome, frame_fault(21, 15)};
constexpr std::uint32_t w12_mains_peak[] = {no_outcome, frame_fault(20, 14)};
constexpr std::uint32_t w12_rail_prot[] = {no_outcome, frame_fault(33, 20)};
constexpr std::uint32_t w12_uvl[] = {no_outcome, frame_warning(45, 19)};
constexpr std::uint32_t w12_bel[] = {no_outcome, frame_warning(46, 31)};
constexpr std::uint32_t w12_atl[] = {no_outcome, frame_warning(49, 34)};
constexpr std::uint32_t w12_ptl[] = {no_outcome, frame_warning(48, 33)};
constexpr std::uint32_t w12_pal_warn[] = {no_outcome, frame_warning(47, 32)};
constexpr std::uint32_t w12_check_mains[] = {no_outcome, frame_fault(32, 18)};
constexpr std::uint32_t w12_safemode[] = {no_outcome, frame_fault(2, 1)};
constexpr std::uint32_t w12_glitch[] = {no_outcome, frame_warning(50, 35)};
// "NEED SERVICE:1" to ":8" at field values 1..8; 9..15 select nothing.
constexpr std::uint32_t w12_service[] = {
    no_outcome,         frame_fault(7, 4),   frame_fault(8, 5),
    frame_fault(9, 6),  frame_fault(10, 7),  frame_fault(11, 8),
    frame_fault(12, 9), frame_fault(13, 10), frame_fault(14, 11)};

// N is deduced from the array, so `count` always matches the list's length. Each argument is
// narrowed to 8 bits, and every value used in this file fits.
template <std::size_t N>
constexpr status_rule rule(const std::uint32_t (&outcomes)[N], unsigned word, unsigned shift,
                           unsigned width, unsigned channel = 0) {
    return status_rule{outcomes,
                       static_cast<std::uint8_t>(N),
                       static_cast<std::uint8_t>(channel),
                       static_cast<std::uint8_t>(word),
                       static_cast<std::uint8_t>(shift),
                       static_cast<std::uint8_t>(width)};
}

// 10 rules on word 0, plus 4 channels × 21, plus 13 on word 12, gives 107.
constexpr std::size_t status_rule_count = 107;
constexpr std::size_t channel_rule_count = 21;

// The same 21 rules on the status word of channel c (word 1 + 2c).
constexpr std::array<status_rule, channel_rule_count> channel_rules(unsigned c) {
    // Channel 3, for example, reads word 7.
    const unsigned w = 1 + 2 * c;
    return {rule(ch_signal, w, 8, 1, c),         rule(ch_load, w, 9, 1, c),
            rule(ch_cal_active, w, 10, 1, c),    rule(ch_uncertain_load, w, 11, 1, c),
            rule(ch_bit12, w, 12, 1, c),         rule(ch_over_count, w, 13, 1, c),
            rule(ch_under_count, w, 14, 1, c),   rule(ch_spkr_short, w, 15, 1, c),
            rule(ch_spkr_damaged, w, 17, 1, c),  rule(ch_bit19, w, 19, 1, c),
            rule(ch_bit20, w, 20, 1, c),         rule(ch_bit21, w, 21, 1, c),
            rule(ch_wrong_load, w, 22, 1, c),    rule(ch_bit23, w, 23, 1, c),
            rule(ch_current_clip, w, 24, 1, c),  rule(ch_voltage_clip, w, 25, 1, c),
            rule(ch_no_load, w, 26, 1, c),       rule(ch_temp, w, 27, 2, c),
            rule(ch_short_circuit, w, 29, 1, c), rule(ch_vhf_fault, w, 30, 1, c),
            rule(ch_service, w, 31, 1, c)};
}

// Ordered by word index, as the engine's skip of a zero word relies on.
constexpr std::array<status_rule, status_rule_count> make_status_rule_table() {
    // Filled in order: word 0 at indices 0-9, channels 0-3 at 10-93, and word 12 at 94-106.
    // Filling one more rule than the count would index past the array during constant evaluation.
    std::array<status_rule, status_rule_count> table{};
    const status_rule word0[] = {rule(w0_bit0, 0, 0, 1),       rule(w0_psu_fault, 0, 1, 1),
                                 rule(w0_pal_active, 0, 2, 1), rule(w0_audio_fault, 0, 3, 1),
                                 rule(w0_psu_temp, 0, 4, 2),   rule(w0_bit6, 0, 6, 1),
                                 rule(w0_dsp_temp, 0, 8, 2),   rule(w0_sens_fault, 0, 12, 1),
                                 rule(w0_selftest, 0, 13, 2),  rule(w0_upgrade_psu, 0, 15, 1)};
    const status_rule word12[] = {rule(w12_mains_low, 12, 0, 1),  rule(w12_mains_high, 12, 1, 1),
                                  rule(w12_mains_peak, 12, 2, 1), rule(w12_rail_prot, 12, 3, 1),
                                  rule(w12_uvl, 12, 4, 1),        rule(w12_bel, 12, 5, 1),
                                  rule(w12_atl, 12, 6, 1),        rule(w12_ptl, 12, 7, 1),
                                  rule(w12_pal_warn, 12, 8, 1),   rule(w12_check_mains, 12, 9, 1),
                                  rule(w12_safemode, 12, 10, 1),  rule(w12_glitch, 12, 11, 1),
                                  rule(w12_service, 12, 12, 4)};
    std::size_t n = 0;
    for (const auto &r : word0) {
        table[n++] = r;
    }
    for (unsigned c = 0; c < 4; ++c) {
        for (const auto &r : channel_rules(c)) {
            table[n++] = r;
        }
    }
    for (const auto &r : word12) {
        table[n++] = r;
    }
    return table;
}

// Built at compile time, so any overrun in make_status_rule_table fails the build.
constexpr std::array<status_rule, status_rule_count> status_rule_table = make_status_rule_table();

// Checks the boundaries between the groups. Index 9 is the last word-0 rule, 10 the first
// channel-0 rule, 93 the last channel-3 rule and 94 the first word-12 rule.
static_assert(status_rule_table[9].word == 0 && status_rule_table[10].word == 1 &&
              status_rule_table[93].word == 7 && status_rule_table[94].word == 12);

// Indexes the three shift arrays and the engine's `kept` rows.
enum aspect { load_aspect = 0, amp_aspect = 1, signal_aspect = 2 };
constexpr unsigned nibble_shift[] = {16, 20, 24}; // load, amp, signal in an outcome
constexpr unsigned level_shift[] = {30, 22, 14};  // ... and in a channel's packed word
constexpr unsigned reason_shift[] = {24, 16, 8};

// Clears the 2-bit level and the 6-bit reason, then writes both masked. Example: level 3 and
// reason 17 at shifts 30/24 give 0xC0000000 | 0x11000000 = 0xD1000000.
void set_field(std::uint32_t &word, unsigned level, unsigned reason, unsigned lshift,
               unsigned rshift) {
    word = (word & ~(3u << lshift) & ~(63u << rshift)) | (level & 3u) << lshift |
           (reason & 63u) << rshift;
}

// Logs the message, writes it to stderr as well, and aborts, so it never returns.
[[noreturn]] void stop_on_broken_invariant(const char *file, int line, const char *condition) {
    const std::string text =
        std::string(file) + ":" + std::to_string(line) + ": assertion failed: " + condition;
    log_message(text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

} // namespace

// Entries are listed in code order, so the array position equals `code`. status_reason_text
// indexes by position and relies on this.
const std::array<status_reason_name, 47> status_reason_names = {{
    {0, ""},
    {1, "PSU SAFEMODE"},
    {2, "SENS FLT:DSP"},
    {3, "AUDIO FAULT"},
    {4, "NEED SERVICE:1"},
    {5, "NEED SERVICE:2"},
    {6, "NEED SERVICE:3"},
    {7, "NEED SERVICE:4"},
    {8, "NEED SERVICE:5"},
    {9, "NEED SERVICE:6"},
    {10, "NEED SERVICE:7"},
    {11, "NEED SERVICE:8"},
    {12, "TEMP FLT:PSU"},
    {13, "TEMP FLT:DSP"},
    {14, "MAINS >400 VPK"},
    {15, "MAINS >270 V"},
    {16, "MAINS <65 V"},
    {17, "PSU FAULT"},
    {18, "CHECK MAINS"},
    {19, "UVL ACTIVE"},
    {20, "PSU RAIL PROT"},
    {21, "TEMP FAULT"},
    {22, "NO LOAD"},
    {23, "SHORT CIRCUIT"},
    {24, "SERVICE CH."},
    {25, "WRONG LOAD"},
    {26, "CAL ACTIVE"},
    {27, "CURRENT CLIP"},
    {28, "VHF FAULT"},
    {29, "PAL ACTIVE"},
    {30, "VOLTAGE CLIP"},
    {31, "BEL ACTIVE"},
    {32, "PAL ACT. WARN"},
    {33, "PTL ACTIVE"},
    {34, "ATL ACTIVE"},
    {35, "MAINS GLITCH"},
    {36, "TEMP WARN: PSU"},
    {37, "TEMP WARN"},
    {38, "UNDER SPKR CNT"},
    {39, "OVER SPKR CNT"},
    {40, "SPKR SHORT"},
    {41, "SPKR DAMAGED"},
    {42, "UNCERTAIN LOAD"},
    {43, "SELFTEST ERR"},
    {44, "SELFTEST WARN"},
    {45, "UPGRADE PSU"},
    {46, ""},
}};

std::string_view status_reason_text(std::int64_t code) {
    // Negative codes and codes of 47 or more give an empty view rather than an out-of-range read.
    if (code < 0 || code >= static_cast<std::int64_t>(status_reason_names.size())) {
        return {};
    }
    return status_reason_names[static_cast<std::size_t>(code)].text;
}

bool take_monitor_words(const std::vector<std::uint32_t> &list, monitor_words &block) {
    // Words after the fifteenth are ignored.
    if (list.size() < block.size()) {
        return false;
    }
    std::copy_n(list.begin(), block.size(), block.begin());
    return true;
}

void apply_status_rules(const monitor_words &block, packed_status &status) {
    // A fresh record starts every field at level 0 and reason 0, so fields that no rule touches
    // read as level 0 with reason 0.
    status.words = {};
    // 255 is the least urgent value, so any real outcome with a frame nibble can take the frame
    // first.
    std::uint32_t frame_best = 255;
    // The most urgent priority applied so far, for each aspect (row) and channel (column).
    std::uint32_t kept[3][4] = {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}};

    for (const status_rule &r : status_rule_table) {
        const std::uint32_t w = block[r.word];
        // A word of 0 contributes nothing, not even the outcomes listed for a
        // field value of 0 (the device reports no data there).
        if (w == 0) {
            continue;
        }
        // Example: word 12 = 0x3000 with shift 12 and width 4 gives 3, which selects
        // frame_fault(9, 6), "NEED SERVICE:3".
        const std::uint32_t v = (w >> r.shift) & ((1u << r.width) - 1u);
        // Example: ch_temp has 3 entries, so a field value of 3 selects nothing.
        if (v >= r.count) {
            continue;
        }
        const std::uint32_t o = r.outcomes[v];
        const std::uint32_t priority = priority_of(o);
        if (priority == 255) {
            continue;
        }
        const std::uint32_t reason = reason_of(o);

        // The frame keeps the earlier of two equally urgent outcomes ...
        const std::uint32_t frame_nibble = o >> 28;
        // The comparison is strict, so with equal priorities the rule earlier in the table keeps
        // the frame.
        if (frame_nibble != 0 && priority < frame_best) {
            // Frame nibbles carry no all-channels flag, so `& 3` after the minus one recovers
            // levels 0-3.
            set_field(status.words[0], (frame_nibble - 1) & 3u, reason, 30, 24);
            frame_best = priority;
        }
        // ... while an aspect takes the later one.
        for (const int a : {load_aspect, amp_aspect, signal_aspect}) {
            const std::uint32_t nibble = (o >> nibble_shift[a]) & 0xFu;
            if (nibble == 0) {
                continue;
            }
            const bool every_channel = (nibble & 8u) != 0;
            const unsigned first = every_channel ? 0 : r.channel;
            const unsigned last = every_channel ? 3 : r.channel;
            for (unsigned c = first; c <= last; ++c) {
                // The comparison here is `<=`, so with equal priorities a later rule overwrites
                // the aspect.
                if (priority <= kept[a][c]) {
                    // `& 7` drops the all-channels flag before the minus one: nibble 12 gives 4,
                    // which gives level 3.
                    set_field(status.words[1 + c], ((nibble & 7u) - 1u) & 3u, reason,
                              level_shift[a], reason_shift[a]);
                    kept[a][c] = priority;
                }
            }
        }
    }
}

std::uint32_t compute_simplified_status(const monitor_words &block, std::vector<int> &data) {
    // A non-empty vector would put the 26 values after stale ones, so the program stops instead.
    if (data.size() != 0) {
        stop_on_broken_invariant("devices/status_engine.cpp", __LINE__, "data.size() == 0");
    }
    packed_status status;
    apply_status_rules(block, status);
    // 2 frame values plus 4 channels × 6 values gives 26.
    data.reserve(simplified_status_size);
    // The frame level sits in the top two bits, so a shift alone isolates it.
    data.push_back(static_cast<int>(status.words[0] >> 30));
    data.push_back(static_cast<int>((status.words[0] >> 24) & 63u));
    for (unsigned c = 0; c < 4; ++c) {
        const std::uint32_t w = status.words[1 + c];
        // Values go out in the order amp, load, signal, which is not the order of the packed word
        // (load occupies the top bits).
        data.push_back(static_cast<int>((w >> 22) & 3u)); // amp
        data.push_back(static_cast<int>((w >> 16) & 63u));
        data.push_back(static_cast<int>(w >> 30)); // load
        data.push_back(static_cast<int>((w >> 24) & 63u));
        data.push_back(static_cast<int>((w >> 14) & 3u)); // signal
        data.push_back(static_cast<int>((w >> 8) & 63u));
    }
    // No path returns anything other than 0.
    return 0;
}

void dump_simplified_status(const packed_status &status) {
    // Reason fields are at most 63, always inside the name table, so each one gets a text; codes 0
    // and 46 have empty texts.
    const auto text = [](std::uint32_t reason) { return std::string(status_reason_text(reason)); };
    log_printf("frame status: %d %s", static_cast<int>(status.words[0] >> 30),
               text((status.words[0] >> 24) & 63u).c_str());
    for (int c = 0; c < 4; ++c) {
        const std::uint32_t w = status.words[1 + c];
        log_printf("ch %d, ampl status: %d %s", c, static_cast<int>((w >> 22) & 3u),
                   text((w >> 16) & 63u).c_str());
        log_printf("ch %d, load status: %d %s", c, static_cast<int>(w >> 30),
                   text((w >> 24) & 63u).c_str());
        log_printf("ch %d, sign status: %d %s", c, static_cast<int>((w >> 14) & 3u),
                   text((w >> 8) & 63u).c_str());
    }
}

std::uint32_t get_dico_version(device &amplifier, float &version) {
    // Word 4 of block 0 holds the dictionary version as an integer.
    const param_block block{0, 4, 4};
    std::vector<std::uint32_t> words;
    // Any code other than status_ok is returned unchanged, and `version` is not written.
    const std::uint32_t code = amplifier.get_params(block, words);
    if (code != status_ok) {
        return code;
    }
    // Exactly one word must come back for the single-word range requested.
    if (words.size() != 1) {
        return status_failed;
    }
    // The stored integer becomes a float, for example 18 becomes 18.0.
    version = static_cast<float>(words[0]);
    return status_ok;
}

} // namespace orv::amp
