// The Mirel device's rules that need no amplifier: routing and routed names,
// calibration masks, device names and the model table.
#include <gtest/gtest.h>

#include <stdexcept>

#include "devices/mirel_calibration_mask.h"
#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "devices/mirel_routing.h"
#include "driver/driver_utils.h"

namespace {

using namespace orv::amp;

// Every route string marks no output; each case overwrites single entries of this list.
std::vector<std::string> unrouted() {
    return std::vector<std::string>(mirel_route_count, "- - - -");
}

// Module labels "LA" .. "LD", output labels "O<letter><module>".
std::vector<std::string> routed_names(const std::vector<std::string> &routes,
                                      const bridge_flags &bridged) {
    channel_routing routing;
    get_routing(routes, bridged, routing);
    std::map<route_source, std::string> output_labels;
    for (const auto &[output, source] : routing)
        output_labels[source] = "O" + dsp_letter(source.dsp) + std::to_string(source.module + 1);
    std::vector<std::string> names;
    // The module label is picked by the source's DSP, not by the output channel: in the simulated
    // table channels 2 and 3 both come from the fourth DSP and both get "LD".
    build_routed_names({"LA", "LB", "LC", "LD"}, output_labels, routing, names);
    return names;
}

TEST(MirelRouting, RouteTablesGiveRoutingUsageAndNames) {
    struct routing_case {
        const char *what;
        std::map<int, std::string> marks; // route index -> string; the rest unrouted
        bridge_flags bridged;
        std::vector<int> usage;
        std::vector<std::string> names;
    };
    // As the expectations trace, route index i is module i mod 6 + 1 of the DSP with index i / 6:
    // index 7 names "OB2", 13 "OC2", 23 "OD6" and 2 "OA3". Each uppercase X marks the output
    // channel at its position, and lowercase or out-of-range marks are ignored. With the first
    // bridge flag set, channel 1 folds into channel 0, which drops its position digit.
    const routing_case cases[] = {
        {"nothing routed",
         {},
         {false, false},
         {0, 0, 0, 0},
         {"Unrouted", "Unrouted", "Unrouted", "Unrouted"}},
        {"one module, two outputs",
         {{0, "X X - -"}},
         {false, false},
         {1, 2, 0, 0},
         {"LA.OA11", "LA.OA12", "Unrouted", "Unrouted"}},
        {"the same, bridged",
         {{0, "X X - -"}},
         {true, false},
         {1, 2, 0, 0},
         {"LA.OA1", "Unrouted", "Unrouted", "Unrouted"}},
        {"the simulated device's table",
         {{0, "X - - -"}, {7, "- X - -"}, {15, "- - X -"}, {23, "- - X X"}},
         {false, false},
         {1, 1, 1, 2},
         {"LA.OA1", "LB.OB2", "LD.OD61", "LD.OD62"}},
        {"a later module wins",
         {{0, "X - - -"}, {13, "X - - -"}},
         {false, false},
         {1, 0, 0, 0},
         {"LC.OC2", "Unrouted", "Unrouted", "Unrouted"}},
        {"marks past the outputs name nothing",
         {{0, "- - - - X X"}},
         {false, false},
         {0, 0, 0, 0},
         {"Unrouted", "Unrouted", "Unrouted", "Unrouted"}},
        {"a short string",
         {{2, "X"}},
         {false, false},
         {1, 0, 0, 0},
         {"LA.OA3", "Unrouted", "Unrouted", "Unrouted"}},
        {"only X marks",
         {{0, "x - - -"}},
         {false, false},
         {0, 0, 0, 0},
         {"Unrouted", "Unrouted", "Unrouted", "Unrouted"}},
    };
    for (const routing_case &c : cases) {
        // Marks are applied in index order, so in "a later module wins" index 13 takes channel 0
        // from index 0.
        std::vector<std::string> routes = unrouted();
        for (const auto &[index, route] : c.marks)
            routes[static_cast<size_t>(index)] = route;
        // The stray entry shows that determine_routing replaces the whole vector. Each entry is
        // the channel's 1-based position among the outputs of its source, or 0 if unrouted, so "-
        // - X X" at index 23 gives 1 and 2 for channels 2 and 3; bridging does not change it.
        std::vector<int> usage = {9};
        determine_routing(routes, usage);
        EXPECT_EQ(usage, c.usage) << c.what;
        EXPECT_EQ(routed_names(routes, c.bridged), c.names) << c.what;
    }
}

TEST(MirelRouting, TrailingNumberLosesOneDigit) {
    // Exactly one final digit goes, not the whole number; a lone digit leaves "", and a digit
    // after a newline or carriage return is kept.
    const std::pair<std::string, std::string> cases[] = {
        {"Out12", "Out1"}, {"Left", "Left"}, {"7", ""},           {"", ""},
        {"a\n5", "a\n5"},  {"a\r5", "a\r5"}, {"Left 2", "Left "},
    };
    for (const auto &[text, stripped] : cases)
        EXPECT_EQ(strip_trailing_number(text), stripped) << text;
    // Linear in the length, whatever the text.
    const std::string long_label(1 << 20, '1');
    // A label of 2^20 ones loses just its last character, so the trailing run is never stripped as
    // a whole.
    EXPECT_EQ(strip_trailing_number(long_label).size(), long_label.size() - 1);
}

TEST(MirelRouting, SplitAndCheckNamesAgainstTheRouting) {
    // In the first layout both channels share one whole source; in the second their sources share
    // only the first field.
    const channel_routing one_module_two_outputs = {{0, {0, 0}}, {1, {0, 0}}};
    const channel_routing two_modules_one_dsp = {{0, {0, 0}}, {1, {0, 1}}};
    struct name_case {
        const char *what;
        channel_routing routing;
        std::vector<std::string> names;
        bool splits;
        std::vector<std::string> module_labels, output_labels;
        bool compatible;
    };
    // split_channel_names splits each name at its last dot and fails if any name has no dot or
    // ends with one. Channels sharing a source also lose one trailing digit from their output
    // labels. check_routing_compatible wants channels sharing a whole source to share an output
    // label, and channels whose sources share the first field to share a module label; unrouted
    // channels are free.
    const name_case cases[] = {
        {"group positions are stripped",
         one_module_two_outputs,
         {"Main.Left1", "Main.Left2", "x.y", "x.z"},
         true,
         {"Main", "Main", "x", "x"},
         {"Left", "Left", "y", "z"},
         true},
        {"two outputs of one module with different labels",
         one_module_two_outputs,
         {"Main.Left", "Main.Right", "x.y", "x.y"},
         true,
         {"Main", "Main", "x", "x"},
         {"Left", "Right", "y", "y"},
         false},
        {"the same on two modules of one DSP",
         two_modules_one_dsp,
         {"Main.Left", "Main.Right", "x.y", "x.y"},
         true,
         {"Main", "Main", "x", "x"},
         {"Left", "Right", "y", "y"},
         true},
        {"one DSP, two module labels",
         two_modules_one_dsp,
         {"Main.Left", "Other.Right", "x.y", "x.y"},
         true,
         {"Main", "Other", "x", "x"},
         {"Left", "Right", "y", "y"},
         false},
        {"split at the last dot",
         {},
         {"A.B.C", "a.b", "a.b", "a.b"},
         true,
         {"A.B", "a", "a", "a"},
         {"C", "b", "b", "b"},
         true},
        {"a name ending in a dot", {}, {"A.B", "a.", "a.b", "a.b"}, false, {}, {}, false},
        {"a name without a dot", {}, {"A.B", "ab", "a.b", "a.b"}, false, {}, {}, false},
    };
    for (const name_case &c : cases) {
        std::vector<std::string> module_labels, output_labels;
        ASSERT_EQ(split_channel_names(c.names, c.routing, module_labels, output_labels), c.splits)
            << c.what;
        // After a failed split the outputs are not checked.
        if (!c.splits)
            continue;
        EXPECT_EQ(module_labels, c.module_labels) << c.what;
        EXPECT_EQ(output_labels, c.output_labels) << c.what;
        EXPECT_EQ(check_routing_compatible(c.routing, module_labels, output_labels), c.compatible)
            << c.what;
    }
}

TEST(MirelCalibrationMask, TextsOfTheTwelveMasks) {
    // Types 0, 1 and 2 use bits 1, 16 and 256, shifted left by the channel. A channel's digit
    // stands for a set of types: 1 is type 2 alone, 2 is types 0 and 1, 3 is all three. So 273 =
    // 0x111 reads "3 0 0 0", and 136 = 0x88 is types 0 and 1 on channel 3, "0 0 0 2".
    const std::pair<int, std::string> masks[] = {
        {17, "2 0 0 0"},   {256, "1 0 0 0"}, {273, "3 0 0 0"},  {34, "0 2 0 0"},
        {512, "0 1 0 0"},  {546, "0 3 0 0"}, {68, "0 0 2 0"},   {1024, "0 0 1 0"},
        {1092, "0 0 3 0"}, {136, "0 0 0 2"}, {2048, "0 0 0 1"}, {2184, "0 0 0 3"},
    };
    for (const auto &[mask, text] : masks) {
        EXPECT_EQ(bitmask_to_string(mask), text);
        EXPECT_EQ(string_to_bitmask(text), mask);
        EXPECT_TRUE(is_single_channel_mask(mask));
    }
    // A mask with no matching digit gives an empty text: 0 and 1 (type 0 alone), 0x101 (types 0
    // and 2), 3 and 0x333 spanning two channels, and 0x1000 lying above every channel's bits.
    for (int other : {0, 1, 3, 0x101, 0x333, 0x1000})
        EXPECT_EQ(bitmask_to_string(other), "") << other;
    // The reverse accepts several channels at once and tabs as separators; a digit with no type
    // set, such as 7, adds nothing, so channel 0 gives 0x111 and channel 3 gives 0x088.
    EXPECT_EQ(string_to_bitmask("1 1 1 1"), 0xF00);
    EXPECT_EQ(string_to_bitmask("3\t0 7 2"), 0x111 | 0x088);
    // Exactly four digit fields are needed, with no leading blank.
    for (const char *bad : {"1 1 1", "1 1 1 1 1", "", "1 x 1 1", " 1 1 1 1"})
        EXPECT_THROW(string_to_bitmask(bad), std::invalid_argument) << bad;
}

TEST(MirelCalibrationMask, TypesAndBits) {
    EXPECT_EQ(calibration_type_bit(0), 1);
    EXPECT_EQ(calibration_type_bit(1), 16);
    EXPECT_EQ(calibration_type_bit(2), 256);
    EXPECT_THROW(calibration_type_bit(3), std::invalid_argument);
    EXPECT_EQ(channel_calibration_types(1), std::vector<int>{2});
    EXPECT_EQ(channel_calibration_types(2), (std::vector<int>{0, 1}));
    EXPECT_EQ(channel_calibration_types(3), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(channel_calibration_types(4).empty());
    EXPECT_EQ(calibration_types_to_bits({0, 2}), 0x101);
    EXPECT_EQ(shift_calibration_bits(0x111, 3), 0x888);
    // A shift of 33 gives the same result as a shift of 1.
    EXPECT_EQ(shift_calibration_bits(1, 33), 2);
}

TEST(MirelDeviceNames, NamesBecomeDeviceIds) {
    // A name is two hex words joined by a colon, plus a decimal module class; FormatDeviceId
    // writes each word as eight lowercase hex digits.
    const MirelDeviceId id = device_from_name("0000002a:0000001f", "1");
    EXPECT_EQ(id, (MirelDeviceId{0x2A, 0x1F, 1}));
    EXPECT_EQ(FormatDeviceId(id.word0, id.word1), "0000002a:0000001f");
    // A doubled colon still separates the two words.
    EXPECT_EQ(device_from_name("a::B", "5"), (MirelDeviceId{0xA, 0xB, 5}));
    // Rejected: a leading colon, three words, no colon, an empty name, a class that is not a
    // number or is empty, and a first word of nine hex digits, which does not fit 32 bits.
    for (const auto &[name, module_class] :
         std::vector<std::pair<std::string, std::string>>{{":a:b", "1"},
                                                          {"a:b:c", "1"},
                                                          {"abc", "1"},
                                                          {"", "1"},
                                                          {"a:b", "x"},
                                                          {"a:b", ""},
                                                          {"123456789:1", "1"}})
        EXPECT_THROW(device_from_name(name, module_class), std::invalid_argument)
            << name << " / " << module_class;
}

TEST(MirelDeviceNames, HexWords) {
    // Leading hex digits are read in either case after a leading blank, stopping at the first
    // other character; no digits gives 0 rather than an error, and only a value above 32 bits
    // throws.
    const std::pair<std::string, uint32_t> cases[] = {
        {"0000001F", 0x1F}, {"12zz", 0x12},           {"zz", 0},
        {" 1f", 0x1F},      {"FFFFFFFF", 0xFFFFFFFF}, {"", 0},
    };
    for (const auto &[text, word] : cases)
        EXPECT_EQ(parse_hex_word(text), word) << text;
    EXPECT_THROW(parse_hex_word("100000000"), std::invalid_argument);
}

TEST(MirelModels, ReportedNamesGiveCodesAndDisplayNames) {
    // Matching is exact and case-sensitive; an unknown name gives code 0 and an empty display
    // name. Several names share a code, as KRC and KRD do 3 and VXP-L and KRA do 5.
    const std::tuple<std::string, int, std::string> models[] = {
        {"VXN-L", 8, "VX-N L"}, {"VXM-L", 7, "VX-M L"}, {"VXK-L", 6, "VX-K L"},
        {"VXP-L", 5, "VX-P L"}, {"VXR-L", 4, "VX-R L"}, {"VXS-L", 3, "VX-S L"},
        {"KRA", 5, "KR-A"},     {"KRB", 4, "KR-B"},     {"KRC", 3, "KR-C"},
        {"KRD", 3, "KR-D"},     {"VXP-T", 0, ""},       {"vxp-l", 0, ""},
    };
    for (const auto &[reported, code, display] : models) {
        // Outputs start with stale values to show that they are overwritten, including for unknown
        // names.
        int got_code = -1;
        std::string got_name = "stale";
        mirel_model_from_name(reported, got_code, got_name);
        EXPECT_EQ(got_code, code) << reported;
        EXPECT_EQ(got_name, display) << reported;
    }
}

} // namespace
