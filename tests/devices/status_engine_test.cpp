#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger.h"
#include "devices/status_engine.h"
#include "tests/devices/fake_device.h"

namespace {

using orv::amp::monitor_words;

// Per channel: amp level, amp reason, load level, load reason, signal level, signal reason.
using channel_status = std::array<int, 6>;
constexpr channel_status quiet = {0, 0, 0, 0, 0, 0};
constexpr channel_status all3(int reason) {
    return {3, reason, 3, reason, 3, reason};
}

std::vector<int> expected_status(int frame_level, int frame_reason,
                                 const std::array<channel_status, 4> &channels) {
    std::vector<int> out = {frame_level, frame_reason};
    for (const auto &c : channels) {
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

monitor_words words(std::initializer_list<std::pair<int, std::uint32_t>> set) {
    monitor_words block{};
    for (const auto &[index, value] : set) {
        block[index] = value;
    }
    return block;
}

struct status_case {
    const char *what;
    monitor_words block;
    std::vector<int> expected;
};

// Every expected value below follows from the rule table by hand: the most
// urgent outcome wins, the frame keeps the earlier of two equal priorities,
// an aspect takes the later, and a word of 0 contributes nothing.
TEST(StatusEngine, MonitorWordsGiveLevelsAndReasons) {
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
    for (const auto &c : cases) {
        std::vector<int> out;
        EXPECT_EQ(orv::amp::compute_simplified_status(c.block, out), 0u) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST(StatusEngine, TakesTheFirstFifteenWordsOfAList) {
    monitor_words block{};
    block[0] = 99;
    EXPECT_FALSE(orv::amp::take_monitor_words(std::vector<std::uint32_t>(14, 1), block));
    EXPECT_EQ(block[0], 99u);
    std::vector<std::uint32_t> list(16);
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i] = static_cast<std::uint32_t>(i + 1);
    }
    ASSERT_TRUE(orv::amp::take_monitor_words(list, block));
    EXPECT_EQ(block.front(), 1u);
    EXPECT_EQ(block.back(), 15u);
}

TEST(StatusEngine, ReasonTexts) {
    ASSERT_EQ(orv::amp::status_reason_names.size(), 47u);
    for (std::size_t i = 0; i < orv::amp::status_reason_names.size(); ++i) {
        EXPECT_EQ(orv::amp::status_reason_names[i].code, static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(orv::amp::status_reason_text(0), "");
    EXPECT_EQ(orv::amp::status_reason_text(4), "NEED SERVICE:1");
    EXPECT_EQ(orv::amp::status_reason_text(32), "PAL ACT. WARN");
    EXPECT_EQ(orv::amp::status_reason_text(45), "UPGRADE PSU");
    EXPECT_EQ(orv::amp::status_reason_text(46), "");
    EXPECT_EQ(orv::amp::status_reason_text(47), "");
    EXPECT_EQ(orv::amp::status_reason_text(-1), "");
}

TEST(StatusEngine, DumpWritesOneLineForTheFrameAndThreePerChannel) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("status_dump_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string previous = process_logger().path();
    set_log_file(folder.string(), "dump.log");

    orv::amp::packed_status status;
    orv::amp::apply_status_rules(words({{0, 2}}), status);
    orv::amp::dump_simplified_status(status);
    process_logger().set_path(previous);

    std::ifstream in(folder / "dump.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line.substr(line.find("] ") + 2));
    }
    std::filesystem::remove_all(folder);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "frame status: 2 PSU FAULT");
    EXPECT_EQ(lines[1], "ch 0, ampl status: 3 ");
    EXPECT_EQ(lines[2], "ch 0, load status: 3 ");
    EXPECT_EQ(lines[3], "ch 0, sign status: 3 ");
    EXPECT_EQ(lines[12], "ch 3, sign status: 3 ");
}

TEST(StatusEngineDeathTest, FilledOutputVectorStopsTheProgram) {
    std::vector<int> out = {1};
    EXPECT_DEATH(orv::amp::compute_simplified_status(monitor_words{}, out), "data.size\\(\\) == 0");
}

TEST(DictionaryVersion, ReadsWordFourOfBlockZero) {
    struct read_case {
        const char *what;
        std::uint32_t code;
        std::vector<std::uint32_t> words;
        std::uint32_t expected_code;
        float expected_version;
    };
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
        float version = -1.0f;
        EXPECT_EQ(orv::amp::get_dico_version(device, version), c.expected_code) << c.what;
        EXPECT_EQ(version, c.expected_version) << c.what;
        ASSERT_EQ(device.blocks_read.size(), 1u);
        EXPECT_EQ(device.blocks_read[0], (orv::amp::param_block{0, 4, 4}));
    }
}

} // namespace
