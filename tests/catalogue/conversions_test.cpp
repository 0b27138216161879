/*
 * Checks the catalogue's conversions between the text a user writes and the 32-bit word an
 * amplifier holds. to_raw_value and from_raw_value are tested over each linear scale, over the
 * float-bit and profile-lookup conversions, and with no conversion at all. The file also covers
 * the raw apply and inverted scale helpers and lookup tables built pair by pair. A fixture sends
 * the process log to a temporary folder for each process, so the checked try_ variants can be
 * shown to return code 1, log an escaped line and leave their output alone. The last tests cover
 * parse_bracket_list, which appends the numbers of a device reply, and format_command together
 * with the text-field size check.
 */
#include <gtest/gtest.h>

#include <bit>
#include <boost/lexical_cast.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "catalogue/bracket_list.h"
#include "catalogue/format_command.h"
#include "catalogue/mirel_param_table.h"
#include "catalogue/value_text.h"
#include "common/logger.h"

namespace {

using orv::amp::param_conversion;
using orv::amp::param_value;

// Each call returns the profile lookup afresh. In these cases text 9 maps to word 2, text 2 maps
// to word 0 and word 3 reads as 10, while text 7 and word 6 have no pair.
param_conversion profile() {
    return orv::amp::mirel_profile_lookup();
}

// One row of the text-to-word table: a label for failure messages, the conversion to use, the
// input text and the word expected.
struct to_raw_case {
    const char *scale;
    param_conversion conversion;
    const char *text;
    std::uint32_t word;
};

// Words worked out in single precision, rounding halves away from zero.
TEST(ValueConversions, TextToRawWord) {
    // The attenuation cases fit a step of -0.25 dB per word: -12.5 gives 50, -0.125 gives 0.5 and
    // rounds away from zero to 1, and -0.124 gives 0.496 and rounds to 0. With no conversion, -3
    // wraps to 4294967293 (2^32 - 3) and leading spaces are skipped. The profile text 65545 is
    // 65536 + 9, so its low 16 bits read 9 and map to word 2.
    const std::vector<to_raw_case> cases = {
        {"attenuation", orv::attenuation_scale, "-12.5", 50},
        {"attenuation", orv::attenuation_scale, "-100", 400},
        {"attenuation half rounds away from zero", orv::attenuation_scale, "-0.125", 1},
        {"attenuation", orv::attenuation_scale, "-0.124", 0},
        {"attenuation", orv::attenuation_scale, "0", 0},
        {"frequency", orv::frequency_scale, "1000", 1000000},
        {"frequency in single precision", orv::frequency_scale, "47000", 46999996},
        {"frequency", orv::frequency_scale, "10", 10000},
        {"fuse current", orv::fuse_current_scale, "16", 160},
        {"fuse current", orv::fuse_current_scale, "0.1", 1},
        {"vpl", orv::vpl_scale, "17.8", 0},
        {"vpl", orv::vpl_scale, "100000", 999822},
        {"impedance", orv::impedance_scale, "8", 8000},
        {"impedance", orv::impedance_scale, "6000", 6000000},
        {"cable resistance", orv::cable_resistance_scale, "500", 500000},
        {"factor", orv::factor_scale, "1.234", 1234},
        {"amplitude", orv::amplitude_scale, "0.5", 500},
        {"no conversion", std::monostate{}, "-3", 4294967293u},
        {"no conversion stops where the number ends", std::monostate{}, "  42abc", 42},
        {"float bits", orv::transp_float{}, "1.5", 0x3fc00000},
        {"float bits", orv::transp_float{}, "-2e-1", 0xbe4ccccd},
        {"profile", profile(), "9", 2},
        {"profile takes the low 16 bits", profile(), "65545", 2},
        {"profile", profile(), "2", 0},
        // Beyond a scale's ends the mapping goes on linearly.
        {"attenuation below -100 dB", orv::attenuation_scale, "-100.5", 402},
        {"impedance above 6000 ohm (single precision)", orv::impedance_scale, "10000", 9999999},
        {"frequency below 10 Hz", orv::frequency_scale, "9.99", 9990},
        {"frequency of 0 Hz", orv::frequency_scale, "0", 0},
        {"fuse current of 0 A", orv::fuse_current_scale, "0", 0},
        {"factor above 2", orv::factor_scale, "2.5", 2500},
        {"attenuation just above 0 dB still rounds to word 0", orv::attenuation_scale, "0.12", 0},
    };
    for (const auto &c : cases) {
        // The label and text are streamed so that a failing case names itself.
        EXPECT_EQ(orv::amp::to_raw_value(c.conversion, c.text), c.word) << c.scale << " " << c.text;
    }
}

// One row of the word-to-text table; raw is built either from an unsigned word or from a float
// that the device reported as a decimal.
struct from_raw_case {
    const char *scale;
    param_conversion conversion;
    param_value raw;
    const char *text;
};

TEST(ValueConversions, RawValueToText) {
    // Scaled words print with six decimals, and single precision shows through: word 47000000
    // reads 47000.003906, and word 8000 on the impedance scale reads 8.000001. Word 0 on the
    // attenuation scale is 0 times a negative step, which prints -0.000000. A float raw value is
    // printed as it stands, whatever the conversion, so a profile row holding 16.0f reads
    // 16.000000 and never goes through the lookup.
    const std::vector<from_raw_case> cases = {
        {"attenuation", orv::attenuation_scale, 50u, "-12.500000"},
        {"attenuation keeps negative zero", orv::attenuation_scale, 0u, "-0.000000"},
        {"attenuation", orv::attenuation_scale, 40u, "-10.000000"},
        {"frequency", orv::frequency_scale, 47000000u, "47000.003906"},
        {"frequency below its low end does not wrap", orv::frequency_scale, 9999u, "9.999000"},
        {"fuse current below its low end does not wrap", orv::fuse_current_scale, 0u, "0.000000"},
        {"fuse current", orv::fuse_current_scale, 320u, "32.000000"},
        {"vpl", orv::vpl_scale, 0u, "17.799999"},
        {"vpl", orv::vpl_scale, 999822u, "100000.000000"},
        {"impedance", orv::impedance_scale, 8000u, "8.000001"},
        {"cable resistance", orv::cable_resistance_scale, 500000u, "500.000031"},
        {"no conversion is signed", std::monostate{}, 4294967293u, "-3"},
        {"no conversion", std::monostate{}, 16u, "16"},
        {"float bits", orv::transp_float{}, 0x3f000000u, "0.500000"},
        {"profile", profile(), 3u, "10"},
        {"profile", profile(), 0u, "2"},
        {"a device decimal is not converted", profile(), 16.0f, "16.000000"},
        {"a device decimal", std::monostate{}, 17.8f, "17.799999"},
        {"a device decimal", orv::attenuation_scale, -0.0f, "-0.000000"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(orv::amp::from_raw_value(c.conversion, c.raw), c.text) << c.scale;
    }
}

// Each listed word, including words beyond a scale's ends such as attenuation 1000 or impedance
// 10000000, must survive the trip to six-decimal text and back to the same word.
TEST(ValueConversions, RoundTripsThroughTheScales) {
    const struct {
        orv::linear_scale<unsigned, float> scale;
        std::vector<std::uint32_t> words;
    } scales[] = {
        {orv::attenuation_scale, {0, 1, 50, 399, 400, 401, 1000}},
        {orv::frequency_scale, {0, 1, 9990, 9999, 10000, 1000000, 47000000}},
        {orv::impedance_scale, {0, 8000, 6000000, 10000000}},
        {orv::factor_scale, {0, 1, 1999, 2000, 2500}},
        {orv::cable_resistance_scale, {0, 12345, 500000}},
        {orv::vpl_scale, {0, 500000, 999822}},
        {orv::fuse_current_scale, {0, 1, 160, 320}},
        {orv::amplitude_scale, {0, 1, 2000}},
    };
    // Every word an amplifier may report, at, below and beyond a scale's
    // ends, reads as a text that writes the same word back.
    for (const auto &s : scales) {
        for (const std::uint32_t word : s.words) {
            const std::string text = orv::amp::from_raw_value(s.scale, word);
            std::uint32_t back = 0;
            // If the call throws, back keeps its 0, so the equality check after it also reports
            // the word that failed.
            EXPECT_NO_THROW(back = orv::amp::to_raw_value(s.scale, text)) << text;
            EXPECT_EQ(back, word) << text;
        }
    }
}

TEST(ValueConversions, UnconvertibleInputRaises) {
    // Wraps a call in a thunk that EXPECT_THROW can run; the conversion and the text are captured
    // by value.
    const auto to_raw = [](param_conversion c, const char *text) {
        return [c, text] { orv::amp::to_raw_value(c, text); };
    };
    EXPECT_THROW(to_raw(std::monostate{}, "abc")(), std::invalid_argument);
    // 99999999999 is larger than any 32-bit word and 1e50 is beyond the float range, so both raise
    // out_of_range and neither wraps.
    EXPECT_THROW(to_raw(std::monostate{}, "99999999999")(), std::out_of_range);
    EXPECT_THROW(to_raw(orv::transp_float{}, "1e50")(), std::out_of_range);
    EXPECT_THROW(to_raw(profile(), "7")(), std::exception);
    EXPECT_THROW(orv::amp::from_raw_value(profile(), 6u), std::exception);
    // A value whose word would lie below 0 or above 4294967295, or that is
    // no finite number, becomes no word.
    const std::vector<std::pair<orv::linear_scale<unsigned, float>, const char *>> outside = {
        {orv::attenuation_scale, "3"},     {orv::attenuation_scale, "0.13"},
        {orv::impedance_scale, "-1"},      {orv::frequency_scale, "-1"},
        {orv::fuse_current_scale, "-0.2"}, {orv::vpl_scale, "nan"},
        {orv::vpl_scale, "inf"},           {orv::amplitude_scale, "1e30"},
        {orv::amplitude_scale, "4294968"}, {orv::attenuation_scale, "-1073741824"},
    };
    // Each of these words lands outside 0 to 4294967295. Attenuation 3 dB is word -12; 0.13 dB is
    // -0.52, which rounds away from zero to -1. Amplitude 4294968 at 1000 words per unit is
    // 4294968000. And -1073741824 dB times -4 is 4294967296, one past the largest word.
    for (const auto &[scale, text] : outside) {
        EXPECT_THROW(to_raw(scale, text)(), orv::scale_range_error) << text;
    }
}

TEST(ValueConversions, ScaleApplication) {
    // ptg2_frequency_raw_scale multiplies by 1000 in these cases. inverted runs a word-to-value
    // scale the other way, so inverted impedance takes 8 ohm to word 8000.
    EXPECT_EQ(orv::apply(orv::ptg2_frequency_raw_scale, 10), 10000u);
    EXPECT_EQ(orv::apply(orv::ptg2_frequency_raw_scale, 1000), 1000000u);
    EXPECT_EQ(orv::apply(orv::ptg2_frequency_raw_scale, 47000), 47000000u);
    EXPECT_EQ(orv::apply(orv::inverted(orv::impedance_scale), 8.0f), 8000u);
    // Nothing is clamped: beyond the scale's ends the mapping goes on
    // linearly, as long as the result is a 32-bit word.
    EXPECT_EQ(orv::apply(orv::ptg2_frequency_raw_scale, 5), 5000u);
    EXPECT_EQ(orv::apply(orv::ptg2_frequency_raw_scale, 0), 0u);
    EXPECT_EQ(orv::apply(orv::ptg2_frequency_raw_scale, 47001), 47001004u); // single precision
    EXPECT_EQ(orv::apply(orv::inverted(orv::impedance_scale), 10000.0f), 9999999u);
    EXPECT_EQ(orv::apply(orv::inverted(orv::factor_scale), 1.5f), 1500u);
    // A result below 0 or above the largest word is refused, never wrapped.
    EXPECT_THROW(orv::apply(orv::inverted(orv::attenuation_scale), 3.0f), orv::scale_range_error);
    EXPECT_THROW(orv::apply(orv::inverted(orv::impedance_scale), -1.0f), orv::scale_range_error);
    EXPECT_THROW(orv::apply(orv::inverted(orv::factor_scale), 1e30f), orv::scale_range_error);
    // 4300000 times 1000 is 4300000000, past 4294967295, so it raises and does not wrap.
    EXPECT_THROW(orv::apply(orv::ptg2_frequency_raw_scale, 4300000u), orv::scale_range_error);
    // 4294967 times 1000 is 4294967000, which single precision rounds to 4294967040, since floats
    // near 2^32 lie 256 apart; that is still a valid word, so it is returned.
    EXPECT_EQ(orv::apply(orv::inverted(orv::factor_scale), 4294967.0f), 4294967040u);
    EXPECT_THROW(orv::apply(orv::inverted(orv::factor_scale), std::bit_cast<float>(0x7fc00000u)),
                 orv::scale_range_error);
}

TEST(ValueConversions, LookupPairsAppendInOrderAndFirstMatchWins) {
    // append_lookup_pair returns a new table and leaves its argument alone, so one still holds a
    // single pair after two and three are built from it. Pairs are given as raw then value. With
    // (7,1), (8,1) and (7,2), value 1 finds raw 7 before raw 8, raw 7 finds value 1 before value
    // 2, and value 2 also maps to raw 7.
    const auto one = orv::append_lookup_pair({}, 7, 1);
    const auto two = orv::append_lookup_pair(one, 8, 1);
    const auto three = orv::append_lookup_pair(two, 7, 2);
    EXPECT_EQ(one.pairs.size(), 1u);
    EXPECT_EQ(three.to_raw(1), 7u);
    EXPECT_EQ(three.to_value(7), 1u);
    EXPECT_EQ(three.to_raw(2), 7u);
}

// A conversion that fails inside a device operation is code 1 and a log line,
// and leaves its output alone.
class CheckedConversions : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id, so processes running at once use separate
        // folders. The previous log path is saved before the log is moved, so that TearDown can
        // put it back before it deletes the folder.
        folder_ = std::filesystem::temp_directory_path() /
                  ("checked_conversions_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        previous_ = process_logger().path();
        set_log_file(folder_.string(), "test.log");
    }
    void TearDown() override {
        process_logger().set_path(previous_);
        std::filesystem::remove_all(folder_);
    }
    std::string log_text() const {
        std::ifstream in(folder_ / "test.log");
        // Reads the whole log written since SetUp.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path folder_;
    std::string previous_;
};

TEST_F(CheckedConversions, FailureIsCodeOneWithALogLineAndNoOutput) {
    orv::amp::param_descriptor row;
    row.key = "profile";
    row.scope = orv::amp::channel_scope;
    row.channel = 2;
    row.conversion = profile();

    // word and text start as sentinel values, so the checks can show that a failing call leaves
    // them as they were.
    std::uint32_t word = 77;
    EXPECT_EQ(orv::amp::try_to_raw_value(row, "7", word), 1u);
    // The text with a newline is refused like any other bad input; its logged form is checked
    // below.
    EXPECT_EQ(orv::amp::try_to_raw_value(row, "x\ny", word), 1u);
    EXPECT_EQ(word, 77u);
    std::string text = "kept";
    EXPECT_EQ(orv::amp::try_from_raw_value(row, param_value{6u}, text), 1u);
    EXPECT_EQ(text, "kept");

    // Only successful calls write their output: text 9 becomes word 2, and word 3 reads back as
    // 10.
    EXPECT_EQ(orv::amp::try_to_raw_value(row, "9", word), 0u);
    EXPECT_EQ(word, 2u);
    EXPECT_EQ(orv::amp::try_from_raw_value(row, param_value{3u}, text), 0u);
    EXPECT_EQ(text, "10");

    // Each log line names the direction, the key, the channel as stored in the row, and the value
    // or device word that failed.
    const std::string log = log_text();
    EXPECT_NE(log.find("Cannot write profile of channel 2: value \"7\""), std::string::npos);
    EXPECT_NE(log.find("value \"x\\ny\""), std::string::npos); // no forged line
    EXPECT_NE(log.find("Cannot read profile of channel 2: device word 6"), std::string::npos);
}

TEST(BracketList, AppendsTheNumbersBetweenTheBrackets) {
    // parse_bracket_list appends without clearing, so the 9 already present stays first.
    std::vector<std::uint32_t> words = {9};
    orv::parse_bracket_list("+OK \"value\":[1 2 3]", words);
    EXPECT_EQ(words, (std::vector<std::uint32_t>{9, 1, 2, 3}));

    words.clear();
    // Only the first bracketed group is read, so the [7] after it is ignored; tabs and repeated
    // spaces separate numbers alike.
    orv::parse_bracket_list("+OK \"value\":[4\t5  6] [7]", words);
    EXPECT_EQ(words, (std::vector<std::uint32_t>{4, 5, 6}));

    words.clear();
    // Empty brackets give no number to cast, and the cast error comes straight out. With [1 x 3]
    // the 1 is already appended when x fails, so numbers before a bad one stay in the vector.
    // 4294967296 does not fit a 32-bit word.
    EXPECT_THROW(orv::parse_bracket_list("+OK \"value\":[]", words), boost::bad_lexical_cast);
    EXPECT_THROW(orv::parse_bracket_list("[1 x 3]", words), boost::bad_lexical_cast);
    EXPECT_EQ(words, (std::vector<std::uint32_t>{1}));
    EXPECT_THROW(orv::parse_bracket_list("[4294967296]", words), boost::bad_lexical_cast);
}

TEST(BracketList, MissingOrMisplacedBracketsAreMalformed) {
    // Each text either lacks a bracket or has a ']' before its first '['. All of them raise
    // malformed_reply before anything is appended.
    for (const char *text : {"[1 2", "1 2]", "", "+OK", "] [1 2]", "-ERR ]x["}) {
        std::vector<std::uint32_t> words = {5};
        EXPECT_THROW(orv::parse_bracket_list(text, words), orv::malformed_reply) << text;
        EXPECT_EQ(words, (std::vector<std::uint32_t>{5})) << text;
    }
}

TEST(FormatCommand, FormatsAndCutsAt254) {
    EXPECT_EQ(orv::format_command("Dev.Pwr.Mute=%d %d", 1, 1), "Dev.Pwr.Mute=1 1");
    EXPECT_EQ(
        orv::format_command("Dev.Vigiltone.Signal=%d %d %d %.3f %.3f", 1, 1000, 2000, 0.5, 0.25),
        "Dev.Vigiltone.Signal=1 1000 2000 0.500 0.250");
    // A 300-character argument is cut to its first 254 characters.
    const std::string long_label(300, 'a');
    const std::string cut = orv::format_command("%s", long_label.c_str());
    EXPECT_EQ(cut, long_label.substr(0, 254));
    // A sender must refuse what does not fit the text field, cut or not.
    EXPECT_FALSE(orv::fits_hbx_text_field(cut));
    // The field takes 124 characters and refuses 125, so even the cut 254-character command is
    // refused.
    EXPECT_TRUE(orv::fits_hbx_text_field(std::string(124, 'a')));
    EXPECT_FALSE(orv::fits_hbx_text_field(std::string(125, 'a')));
}

} // namespace
