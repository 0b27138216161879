/*
 * Tests of the amplifier status engine: the rule table that turns a block of monitor words into a
 * frame level and reason plus an amp, load and signal level and reason for each of four channels,
 * and the helpers around it (reason texts, taking words from a list, the log dump, reading the
 * dictionary version from a device). Expected results are built by hand from small helpers:
 * `words` makes a block from index and value pairs, and `expected_status` flattens a frame pair
 * and four channel arrays into the 26 values the engine writes. Every call gets a fresh, empty
 * output vector, because the engine stops the program when it is handed a filled one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "devices/status_engine.h"
#include "tests/devices/fake_device.h"

namespace {

using orv::amp::monitor_words;

// Per channel: amp level, amp reason, load level, load reason, signal level, signal reason.
using channel_status = std::array<int, 6>;
// A channel with no outcome: every level and reason is 0, as the engine reports when no rule
// reaches it.
constexpr channel_status quiet = {0, 0, 0, 0, 0, 0};
// Every aspect of a channel at level 3 with one reason, as frame-wide faults such as "PSU FAULT"
// (17) or bit 0 of word 0 being clear (reason 0) produce.
constexpr channel_status all3(int reason) {
    return {3, reason, 3, reason, 3, reason};
}

// Flattens into the engine's output order: frame level and reason first, then six values per
// channel, so 2 + 4 × 6 = 26 values. For example, channel 1's load level lands at index 2 + 6 + 2
// = 10.
std::vector<int> expected_status(int frame_level, int frame_reason,
                                 const std::array<channel_status, 4> &channels) {
    std::vector<int> out = {frame_level, frame_reason};
    for (const auto &c : channels) {
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

// Words not named stay 0, which means "contributes nothing" to the engine. If an index appears
// twice, the later pair overwrites the earlier one.
monitor_words words(std::initializer_list<std::pair<int, std::uint32_t>> set) {
    monitor_words block{};
    for (const auto &[index, value] : set) {
        block[index] = value;
    }
    return block;
}

// One block together with the full 26-value output the rule table gives for it; `what` names the
// case in failure messages.
struct status_case {
    const char *what;
    monitor_words block;
    std::vector<int> expected;
};

// Every expected value below follows from the rule table by hand: the most
// urgent outcome wins, the frame keeps the earlier of two equal priorities,
// an aspect takes the later, and a word of 0 contributes nothing.
TEST(StatusEngine, MonitorWordsGiveLevelsAndReasons) {
    // Word 0 with only bit 0 set is the quiet base. With bit 0 clear but the word non-zero (as in
    // 0x2), rule 0 puts every aspect at 3 with reason 0, and the frame reports the other bits.
    const std::vector<status_case> cases = {
        {"all words zero", words({}), expected_status(0, 0, {quiet, quiet, quiet, quiet})},
        {"only bit 0 of word 0", words({{0, 1}}),
         expected_status(0, 0, {quiet, quiet, quiet, quiet})},
        {"bit 0 clear: every aspect 3, PSU FAULT too late for them", words({{0, 2}}),
         expected_status(2, 17, {all3(0), all3(0), all3(0), all3(0)})},
        {"AUDIO FAULT overrides PSU FAULT everywhere", words({{0, 0x0B}}),
         expected_status(2, 3, {all3(3), all3(3), all3(3), all3(3)})},
        {"SELFTEST ERR: signal on channel 0 only", words({{0, 0x2001}}),
         expected_status(2, 43,
                         {all3(43), channel_status{3, 43, 3, 43, 0, 0},
                          channel_status{3, 43, 3, 43, 0, 0}, channel_status{3, 43, 3, 43, 0, 0}})},
        {"SELFTEST WARN only warns the frame", words({{0, 0x4001}}),
         expected_status(1, 44, {quiet, quiet, quiet, quiet})},
        {"channel word: bit 8 set, bit 9 clear", words({{0, 1}, {1, 0x100}}),
         expected_status(0, 0, {channel_status{0, 0, 3, 0, 3, 0}, quiet, quiet, quiet})},
        {"zero word 0 skips even its value-0 rule", words({{1, 0x300}}),
         expected_status(0, 0, {channel_status{0, 0, 0, 0, 3, 0}, quiet, quiet, quiet})},
        {"equal priority: later channel rule takes the load", words({{0, 0x2001}, {1, 1u << 22}}),
         expected_status(2, 43,
                         {channel_status{3, 43, 2, 25, 3, 43}, channel_status{3, 43, 3, 43, 0, 0},
                          channel_status{3, 43, 3, 43, 0, 0}, channel_status{3, 43, 3, 43, 0, 0}})},
        {"equal priority: frame keeps the earlier rule", words({{0, 0x5}, {12, 0x100}}),
         expected_status(1, 29, {quiet, quiet, quiet, quiet})},
        {"NO LOAD on channel 3 reads word 7", words({{0, 1}, {7, (1u << 26) | 0x200}}),
         expected_status(0, 0, {quiet, quiet, quiet, channel_status{0, 0, 2, 22, 0, 0}})},
        {"TEMP FAULT on channel 1: amp before load in the output",
         words({{0, 1}, {3, (2u << 27) | 0x300}}),
         expected_status(0, 0, {quiet, channel_status{2, 21, 3, 21, 3, 21}, quiet, quiet})},
        {"TEMP WARN keeps the more urgent channel signal", words({{0, 1}, {5, (1u << 27) | 0x100}}),
         expected_status(0, 0, {quiet, quiet, channel_status{1, 37, 3, 0, 3, 0}, quiet})},
        {"NEED SERVICE:3 from field value 3 of word 12", words({{0, 1}, {12, 3u << 12}}),
         expected_status(2, 6, {all3(6), all3(6), all3(6), all3(6)})},
        {"field value 9 of word 12 selects nothing", words({{0, 1}, {12, 9u << 12}}),
         expected_status(0, 0, {quiet, quiet, quiet, quiet})},
        {"field value 3 of rule 4 selects nothing", words({{0, 0x31}}),
         expected_status(0, 0, {quiet, quiet, quiet, quiet})},
        {"PSU SAFEMODE is the most urgent", words({{0, 0x0B}, {12, 1u << 10}}),
         expected_status(2, 1, {all3(1), all3(1), all3(1), all3(1)})},
        {"word 14 is read by no rule", words({{14, 0xFFFFFFFF}}),
         expected_status(0, 0, {quiet, quiet, quiet, quiet})},
    };
    // Each case starts from its own empty vector, since the engine requires `out` to be empty.
    for (const auto &c : cases) {
        std::vector<int> out;
        // A return of 0 is expected for every block, including blocks that are all zero or all
        // ones.
        EXPECT_EQ(orv::amp::compute_simplified_status(c.block, out), 0u) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

// Every rule of the table, one outcome at a time: a block that selects that
// outcome and nothing else of note, the 26 values it gives, and the text of
// its reason. Worked by hand from the rule table. Word 0 keeps bit 0 set
// (else rule 0 would put every aspect at 3) unless the case is rule 0 itself.
struct rule_case {
    // The rule number that the case exercises. Several cases may share one rule (one per field
    // value), and the set of rule numbers is checked to run from 0 to 106.
    int rule;
    const char *what;
    monitor_words block;
    std::vector<int> expected;
    std::string_view text; // the reason's text; every reason in `expected` has it
};

// The frame at the given level and reason, with every channel quiet: outcomes that only warn, or
// that only touch the frame.
std::vector<int> frame_only(int level, int reason) {
    return expected_status(level, reason, {quiet, quiet, quiet, quiet});
}
// The frame at level 2 and every aspect of every channel at 3, all with one reason.
std::vector<int> frame_fault(int reason) {
    return expected_status(2, reason, {all3(reason), all3(reason), all3(reason), all3(reason)});
}

// Rules 0 to 9 read word 0, and rules 94 to 106 read word 12. Field values that select no outcome
// (for example bits 4-5 = 3, or bits 12-15 of word 12 = 9 or 15) expect an all-quiet result and an
// empty text.
const std::vector<rule_case> frame_rule_cases = {
    {0, "word 0 bit 0 clear", words({{0, 0x80}}),
     expected_status(0, 0, {all3(0), all3(0), all3(0), all3(0)}), ""},
    {1, "word 0 bit 1", words({{0, 0x3}}), frame_fault(17), "PSU FAULT"},
    {2, "word 0 bit 2", words({{0, 0x5}}), frame_only(1, 29), "PAL ACTIVE"},
    {3, "word 0 bit 3", words({{0, 0x9}}), frame_fault(3), "AUDIO FAULT"},
    {4, "word 0 bits 4-5 = 1", words({{0, 0x11}}), frame_only(1, 36), "TEMP WARN: PSU"},
    {4, "word 0 bits 4-5 = 2", words({{0, 0x21}}), frame_fault(12), "TEMP FLT:PSU"},
    {4, "word 0 bits 4-5 = 3", words({{0, 0x31}}), frame_only(0, 0), ""},
    {5, "word 0 bit 6: an outcome that sets nothing", words({{0, 0x41}}), frame_only(0, 0), ""},
    {6, "word 0 bits 8-9 = 1", words({{0, 0x101}}), frame_only(0, 0), ""},
    {6, "word 0 bits 8-9 = 2", words({{0, 0x201}}), frame_only(2, 13), "TEMP FLT:DSP"},
    {6, "word 0 bits 8-9 = 3", words({{0, 0x301}}), frame_only(0, 0), ""},
    {7, "word 0 bit 12: loads only", words({{0, 0x1001}}),
     expected_status(2, 2,
                     {channel_status{0, 0, 3, 2, 0, 0}, channel_status{0, 0, 3, 2, 0, 0},
                      channel_status{0, 0, 3, 2, 0, 0}, channel_status{0, 0, 3, 2, 0, 0}}),
     "SENS FLT:DSP"},
    {8, "word 0 bits 13-14 = 1: signal of channel 0 only", words({{0, 0x2001}}),
     expected_status(2, 43,
                     {all3(43), channel_status{3, 43, 3, 43, 0, 0},
                      channel_status{3, 43, 3, 43, 0, 0}, channel_status{3, 43, 3, 43, 0, 0}}),
     "SELFTEST ERR"},
    {8, "word 0 bits 13-14 = 2", words({{0, 0x4001}}), frame_only(1, 44), "SELFTEST WARN"},
    {8, "word 0 bits 13-14 = 3", words({{0, 0x6001}}), frame_only(0, 0), ""},
    {9, "word 0 bit 15", words({{0, 0x8001}}), frame_only(1, 45), "UPGRADE PSU"},
    {94, "word 12 bit 0", words({{0, 1}, {12, 1u << 0}}), frame_fault(16), "MAINS <65 V"},
    {95, "word 12 bit 1", words({{0, 1}, {12, 1u << 1}}), frame_fault(15), "MAINS >270 V"},
    {96, "word 12 bit 2", words({{0, 1}, {12, 1u << 2}}), frame_fault(14), "MAINS >400 VPK"},
    {97, "word 12 bit 3", words({{0, 1}, {12, 1u << 3}}), frame_fault(20), "PSU RAIL PROT"},
    {98, "word 12 bit 4", words({{0, 1}, {12, 1u << 4}}), frame_only(1, 19), "UVL ACTIVE"},
    {99, "word 12 bit 5", words({{0, 1}, {12, 1u << 5}}), frame_only(1, 31), "BEL ACTIVE"},
    {100, "word 12 bit 6", words({{0, 1}, {12, 1u << 6}}), frame_only(1, 34), "ATL ACTIVE"},
    {101, "word 12 bit 7", words({{0, 1}, {12, 1u << 7}}), frame_only(1, 33), "PTL ACTIVE"},
    {102, "word 12 bit 8", words({{0, 1}, {12, 1u << 8}}), frame_only(1, 32), "PAL ACT. WARN"},
    {103, "word 12 bit 9", words({{0, 1}, {12, 1u << 9}}), frame_fault(18), "CHECK MAINS"},
    {104, "word 12 bit 10", words({{0, 1}, {12, 1u << 10}}), frame_fault(1), "PSU SAFEMODE"},
    {105, "word 12 bit 11", words({{0, 1}, {12, 1u << 11}}), frame_only(1, 35), "MAINS GLITCH"},
    {106, "word 12 bits 12-15 = 1", words({{0, 1}, {12, 1u << 12}}), frame_fault(4),
     "NEED SERVICE:1"},
    {106, "word 12 bits 12-15 = 2", words({{0, 1}, {12, 2u << 12}}), frame_fault(5),
     "NEED SERVICE:2"},
    {106, "word 12 bits 12-15 = 3", words({{0, 1}, {12, 3u << 12}}), frame_fault(6),
     "NEED SERVICE:3"},
    {106, "word 12 bits 12-15 = 4", words({{0, 1}, {12, 4u << 12}}), frame_fault(7),
     "NEED SERVICE:4"},
    {106, "word 12 bits 12-15 = 5", words({{0, 1}, {12, 5u << 12}}), frame_fault(8),
     "NEED SERVICE:5"},
    {106, "word 12 bits 12-15 = 6", words({{0, 1}, {12, 6u << 12}}), frame_fault(9),
     "NEED SERVICE:6"},
    {106, "word 12 bits 12-15 = 7", words({{0, 1}, {12, 7u << 12}}), frame_fault(10),
     "NEED SERVICE:7"},
    {106, "word 12 bits 12-15 = 8", words({{0, 1}, {12, 8u << 12}}), frame_fault(11),
     "NEED SERVICE:8"},
    {106, "word 12 bits 12-15 = 9", words({{0, 1}, {12, 9u << 12}}), frame_only(0, 0), ""},
    {106, "word 12 bits 12-15 = 15", words({{0, 1}, {12, 15u << 12}}), frame_only(0, 0), ""},
};

// The 21 rules on a channel's status word, numbered for channel 0 (channel c
// adds 21 c and reads word 1 + 2c). A non-zero status word always meets
// rules 10 and 11: with bit 8 clear the signal is at 0 (priority 62), with
// bit 9 set the load at 0 (priority 61), so 0x200 is the quiet base that the
// other bits are added to.
struct channel_rule_case {
    // The rule number for channel 0. `every_rule_case` adds 21 for each later channel.
    int rule;
    const char *what;
    std::uint32_t status_word;
    channel_status expected; // the channel's; every other channel stays quiet
    std::string_view text;
};

// Each status word is the quiet base 0x200 plus the bit under test, except the rule 10 and 11
// cases, which vary bits 8 and 9 themselves, and rule 23, whose word 1u << 23 clears bit 9 and so
// shows that bit 23 outranks rule 11's load 3.
const std::vector<channel_rule_case> channel_rule_cases = {
    {10, "bit 8 clear, bit 9 set", 0x200, quiet, ""},
    {10, "bit 8 set: signal 3", 0x300, channel_status{0, 0, 0, 0, 3, 0}, ""},
    {11, "bit 9 clear: load 3", 0x080, channel_status{0, 0, 3, 0, 0, 0}, ""},
    {12, "bit 10", 0x200 | 1u << 10, channel_status{0, 0, 0, 0, 2, 26}, "CAL ACTIVE"},
    {13, "bit 11", 0x200 | 1u << 11, channel_status{0, 0, 1, 42, 0, 0}, "UNCERTAIN LOAD"},
    {14, "bit 12: an outcome that sets nothing", 0x200 | 1u << 12, quiet, ""},
    {15, "bit 13", 0x200 | 1u << 13, channel_status{0, 0, 1, 39, 0, 0}, "OVER SPKR CNT"},
    {16, "bit 14", 0x200 | 1u << 14, channel_status{0, 0, 1, 38, 0, 0}, "UNDER SPKR CNT"},
    {17, "bit 15", 0x200 | 1u << 15, channel_status{0, 0, 1, 40, 0, 0}, "SPKR SHORT"},
    {17, "bit 16 belongs to no rule", 0x200 | 1u << 16, quiet, ""},
    {18, "bit 17", 0x200 | 1u << 17, channel_status{0, 0, 1, 41, 0, 0}, "SPKR DAMAGED"},
    {19, "bit 19: sets nothing", 0x200 | 1u << 19, quiet, ""},
    {20, "bit 20: sets nothing", 0x200 | 1u << 20, quiet, ""},
    {21, "bit 21: sets nothing", 0x200 | 1u << 21, quiet, ""},
    {22, "bit 22", 0x200 | 1u << 22, channel_status{0, 0, 2, 25, 0, 0}, "WRONG LOAD"},
    {23, "bit 23 outranks the load 3 of a clear bit 9", 1u << 23, quiet, ""},
    {24, "bit 24", 0x200 | 1u << 24, channel_status{0, 0, 0, 0, 2, 27}, "CURRENT CLIP"},
    {25, "bit 25", 0x200 | 1u << 25, channel_status{0, 0, 0, 0, 2, 30}, "VOLTAGE CLIP"},
    {26, "bit 26", 0x200 | 1u << 26, channel_status{0, 0, 2, 22, 0, 0}, "NO LOAD"},
    {27, "bits 27-28 = 1", 0x200 | 1u << 27, channel_status{1, 37, 0, 0, 0, 0}, "TEMP WARN"},
    {27, "bits 27-28 = 2", 0x200 | 2u << 27, channel_status{2, 21, 3, 21, 3, 21}, "TEMP FAULT"},
    {27, "bits 27-28 = 3", 0x200 | 3u << 27, quiet, ""},
    {28, "bit 29", 0x200 | 1u << 29, channel_status{0, 0, 2, 23, 3, 23}, "SHORT CIRCUIT"},
    {29, "bit 30", 0x200 | 1u << 30, channel_status{0, 0, 0, 0, 2, 28}, "VHF FAULT"},
    {30, "bit 31", 0x200 | 1u << 31, channel_status{2, 24, 3, 24, 3, 24}, "SERVICE CH."},
};

// Repeats each channel case on all four channels, shifting the rule number by 21c and placing the
// status word at word 1 + 2c, with word 0 held at 1. For example, "NO LOAD" (rule 26) on channel 2
// becomes rule 68, read from word 5. Channel rules 10 to 30 therefore cover 10 to 93, and with the
// frame rules 0 to 9 and 94 to 106 the whole range 0 to 106 is covered.
std::vector<rule_case> every_rule_case() {
    std::vector<rule_case> cases = frame_rule_cases;
    for (int c = 0; c < 4; ++c) {
        for (const channel_rule_case &r : channel_rule_cases) {
            std::array<channel_status, 4> channels = {quiet, quiet, quiet, quiet};
            channels[c] = r.expected;
            cases.push_back({r.rule + 21 * c, r.what, words({{0, 1}, {1 + 2 * c, r.status_word}}),
                             expected_status(0, 0, channels), r.text});
        }
    }
    return cases;
}

TEST(StatusRules, EveryRuleOnItsOwn) {
    std::set<int> rules;
    for (const rule_case &c : every_rule_case()) {
        // The trace names the rule and case on each failure inside the loop, because the
        // expectations themselves carry no message.
        SCOPED_TRACE("rule " + std::to_string(c.rule) + ": " + c.what);
        rules.insert(c.rule);
        std::vector<int> out;
        orv::amp::compute_simplified_status(c.block, out);
        EXPECT_EQ(out, c.expected);
        // Reasons sit at the odd positions: frame, then amp, load, signal of each channel.
        for (std::size_t i = 1; i < c.expected.size(); i += 2) {
            // Without this check, a case such as "UNCERTAIN LOAD" would compare the 0 reasons of
            // the untouched aspects with its text and fail.
            if (c.expected[i] != 0) {
                EXPECT_EQ(orv::amp::status_reason_text(c.expected[i]), c.text) << "position " << i;
            }
        }
    }
    // The cases reach every rule of the table, 0 to 106.
    EXPECT_EQ(rules.size(), 107u);
    EXPECT_EQ(*rules.begin(), 0);
    EXPECT_EQ(*rules.rbegin(), 106);
}

// Priorities: outcomes of one kind set together, then the most urgent
// taken away one at a time. At each step the next most urgent shows.
struct ladder_step {
    // The word and bits this step ORs into the block, and the level and reason expected while
    // these bits and those of all later steps are still set.
    int word;
    std::uint32_t bits;
    int level;
    int reason;
};

// `level_at` is the index of the level in the 26-value output; the reason sits at the next index
// (frame 0, channel c: amp 2 + 6c, load 4 + 6c, signal 6 + 6c). All bits are set first, then each
// step is checked and its bits cleared, so steps must be listed from most urgent to least urgent.
// A final step with no bits checks the block once everything has been taken away.
void climb(const char *what, std::size_t level_at, std::uint32_t base_word0,
           const std::vector<ladder_step> &steps) {
    monitor_words block = words({{0, base_word0}});
    for (const ladder_step &s : steps) {
        // OR rather than assignment, because several steps share one word.
        block[s.word] |= s.bits;
    }
    for (const ladder_step &s : steps) {
        std::vector<int> out;
        orv::amp::compute_simplified_status(block, out);
        EXPECT_EQ(out[level_at], s.level) << what << ": reason " << s.reason;
        EXPECT_EQ(out[level_at + 1], s.reason) << what << ": reason " << s.reason;
        // Only this step's bits are cleared. The base bit 0 of word 0 stays set through the whole
        // climb unless a step names it.
        block[s.word] &= ~s.bits;
    }
}

// Each climb picks outcomes whose bits live in separate fields. An outcome that shares a field
// with another (such as TEMP WARN and TEMP FAULT, the values 1 and 2 of bits 27-28) cannot be set
// alongside it, since OR-ing the two values gives 3, which selects nothing. Such outcomes get
// ladders of their own.
TEST(StatusRules, MoreUrgentOutcomesWin) {
    // The frame: every frame outcome that has a field of its own, most urgent
    // first. "PAL ACTIVE" and "PAL ACT. WARN" share priority 47; the frame
    // keeps the earlier rule's.
    climb("frame", 0, 1,
          {{12, 1u << 10, 2, 1}, {0, 1u << 12, 2, 2},  {0, 1u << 3, 2, 3},   {12, 1u << 12, 2, 4},
           {0, 2u << 4, 2, 12},  {0, 2u << 8, 2, 13},  {12, 1u << 2, 2, 14}, {12, 1u << 1, 2, 15},
           {12, 1u << 0, 2, 16}, {0, 1u << 13, 2, 43}, {0, 1u << 1, 2, 17},  {12, 1u << 9, 2, 18},
           {12, 1u << 3, 2, 20}, {12, 1u << 4, 1, 19}, {12, 1u << 5, 1, 31}, {0, 1u << 2, 1, 29},
           {12, 1u << 8, 1, 32}, {12, 1u << 7, 1, 33}, {12, 1u << 6, 1, 34}, {12, 1u << 11, 1, 35},
           {0, 1u << 15, 1, 45}, {0, 0, 0, 0}});
    // The outcomes that share a field with one above, against their neighbours.
    climb("frame, second field values", 0, 1,
          {{0, 2u << 13, 1, 44},
           {0, 1u << 1, 2, 17},
           {12, 1u << 11, 1, 35},
           {0, 1u << 4, 1, 36},
           {0, 1u << 15, 1, 45},
           {0, 0, 0, 0}});
    // The load of channel 1 (word 3); with bit 9 clear, rule 11 leaves it at 3.
    climb("load", 2 + 6 * 1 + 2, 1,
          {{3, 2u << 27, 3, 21},
           {3, 1u << 26, 2, 22},
           {3, 1u << 29, 2, 23},
           {3, 1u << 31, 3, 24},
           {3, 1u << 22, 2, 25},
           {3, 1u << 23, 0, 0},
           {3, 1u << 14, 1, 38},
           {3, 1u << 13, 1, 39},
           {3, 1u << 15, 1, 40},
           {3, 1u << 17, 1, 41},
           {3, 1u << 11, 1, 42},
           {3, 1u << 9, 0, 0},
           {3, 1u << 7, 3, 0}});
    // The signal of channel 2 (word 5). "CURRENT CLIP" and "VHF FAULT" share
    // priority 34; an aspect takes the later rule's.
    climb("signal", 2 + 6 * 2 + 4, 1,
          {{5, 2u << 27, 3, 21},
           {5, 1u << 29, 3, 23},
           {5, 1u << 31, 3, 24},
           {5, 1u << 10, 2, 26},
           {5, 1u << 30, 2, 28},
           {5, 1u << 24, 2, 27},
           {5, 1u << 25, 2, 30},
           {5, 1u << 8, 3, 0},
           {5, 1u << 7, 0, 0}});
    // The amp of channel 3 (word 7).
    climb("amp", 2 + 6 * 3, 1, {{7, 2u << 27, 2, 21}, {7, 1u << 31, 2, 24}, {7, 1u << 7, 0, 0}});
    // TEMP WARN needs its own ladder: with TEMP FAULT's 2u << 27 also set, bits 27-28 would read
    // 3. The last step leaves only bit 7, so the word stays non-zero with bit 9 clear.
    climb("amp, warning", 2 + 6 * 3, 1,
          {{7, 1u << 31, 2, 24}, {7, 1u << 27, 1, 37}, {7, 1u << 7, 0, 0}});
    // A frame-wide outcome reaches every channel's aspects, unless a channel
    // outcome is more urgent: "SENS FLT:DSP" (3) over "NO LOAD" (25), but
    // "NO LOAD" over "CHECK MAINS" (32).
    climb("load against frame", 2 + 6 * 0 + 2, 1,
          {{0, 1u << 12, 3, 2}, {1, 1u << 26, 2, 22}, {12, 1u << 9, 3, 18}, {0, 0, 0, 0}});
}

// `block` is pre-set to 99 so that the refused 14-word list shows the block is left untouched on
// failure.
TEST(StatusEngine, TakesTheFirstFifteenWordsOfAList) {
    monitor_words block{};
    block[0] = 99;
    EXPECT_FALSE(orv::amp::take_monitor_words(std::vector<std::uint32_t>(14, 1), block));
    EXPECT_EQ(block[0], 99u);
    std::vector<std::uint32_t> list(16);
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i] = static_cast<std::uint32_t>(i + 1);
    }
    // The list holds 1 to 16, so a last word of 15 shows that only the first 15 are taken and the
    // 16th is dropped.
    ASSERT_TRUE(orv::amp::take_monitor_words(list, block));
    EXPECT_EQ(block.front(), 1u);
    EXPECT_EQ(block.back(), 15u);
}

TEST(StatusEngine, ReasonTexts) {
    // The table holds 47 entries, and each entry's code equals its index (0 to 46).
    ASSERT_EQ(orv::amp::status_reason_names.size(), 47u);
    for (std::size_t i = 0; i < orv::amp::status_reason_names.size(); ++i) {
        EXPECT_EQ(orv::amp::status_reason_names[i].code, static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(orv::amp::status_reason_text(0), "");
    EXPECT_EQ(orv::amp::status_reason_text(4), "NEED SERVICE:1");
    EXPECT_EQ(orv::amp::status_reason_text(32), "PAL ACT. WARN");
    EXPECT_EQ(orv::amp::status_reason_text(45), "UPGRADE PSU");
    // Code 46 is in the table, yet its text is empty, as are the texts for the out-of-range codes
    // 47 and -1.
    EXPECT_EQ(orv::amp::status_reason_text(46), "");
    EXPECT_EQ(orv::amp::status_reason_text(47), "");
    EXPECT_EQ(orv::amp::status_reason_text(-1), "");
}

// The folder name carries the process id, so parallel test processes do not share one log.
TEST(StatusEngine, DumpWritesOneLineForTheFrameAndThreePerChannel) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("status_dump_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string previous = process_logger().path();
    set_log_file(folder.string(), "dump.log");

    orv::amp::packed_status status;
    orv::amp::apply_status_rules(words({{0, 2}}), status);
    orv::amp::dump_simplified_status(status);
    // The previous log path is restored before reading and before the folder is removed, so later
    // logging does not go into a deleted folder.
    process_logger().set_path(previous);

    std::ifstream in(folder / "dump.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Each logged line is cut after its first "] ", which drops the logger's prefix and leaves
        // only the message.
        lines.push_back(line.substr(line.find("] ") + 2));
    }
    std::filesystem::remove_all(folder);
    // Word 0 = 2 leaves bit 0 clear, so every aspect is at 3 with reason 0 and the frame reports
    // PSU FAULT. Reason 0 prints as an empty text, which leaves the trailing blank in "3 ". 13
    // lines = 1 frame line + 3 × 4 channels.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "frame status: 2 PSU FAULT");
    EXPECT_EQ(lines[1], "ch 0, ampl status: 3 ");
    EXPECT_EQ(lines[2], "ch 0, load status: 3 ");
    EXPECT_EQ(lines[3], "ch 0, sign status: 3 ");
    EXPECT_EQ(lines[12], "ch 3, sign status: 3 ");
}

// The regular expression escapes the parentheses of the failed check's text, which must appear in
// the death message.
TEST(StatusEngineDeathTest, FilledOutputVectorStopsTheProgram) {
    std::vector<int> out = {1};
    EXPECT_DEATH(orv::amp::compute_simplified_status(monitor_words{}, out), "data.size\\(\\) == 0");
}

// The version is read as a single word from parameter block {0, 4, 4} of the device.
TEST(DictionaryVersion, ReadsWordFourOfBlockZero) {
    struct read_case {
        const char *what;
        std::uint32_t code;
        std::vector<std::uint32_t> words;
        std::uint32_t expected_code;
        float expected_version;
    };
    // Exactly one word gives code 0 and that word as a float (19 → 19.0). Zero or two words give
    // code 1 and leave the version unchanged. A non-zero device code passes through as it is, and
    // the version is again left unchanged.
    const std::vector<read_case> cases = {
        {"one word", 0, {19}, 0, 19.0f},
        {"two words", 0, {19, 20}, 1, -1.0f},
        {"no word", 0, {}, 1, -1.0f},
        {"no reply passes through", 13, {}, 13, -1.0f},
        {"transaction code passes through", 8, {}, 8, -1.0f},
    };
    for (const auto &c : cases) {
        orv::amp::testing::fake_device device;
        device.params_code = c.code;
        device.params_words = c.words;
        // -1 is set in advance so that the failing cases can show the version is left as it was.
        float version = -1.0f;
        EXPECT_EQ(orv::amp::get_dico_version(device, version), c.expected_code) << c.what;
        EXPECT_EQ(version, c.expected_version) << c.what;
        ASSERT_EQ(device.blocks_read.size(), 1u);
        // One read of that block is expected in every case, whether or not the device reports a
        // failure.
        EXPECT_EQ(device.blocks_read[0], (orv::amp::param_block{0, 4, 4}));
    }
}

} // namespace
