// The impedance sweep against a measuring device on the real tables: the
// words written and read, the new row handed to the transactor, and every
// way a sweep can end without storing anything.
#include "operations/impedance_sweep.h"
#include "tests/operations/measurement_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cctype>
#include <functional>
#include <regex>
#include <sstream>

namespace {

using tovo_test::float_bits;
using tovo_test::measurement_fixture;

// Splits text at any run of whitespace, so the tests can count and index the per-point columns of
// a stored row; empty text gives no words.
std::vector<std::string> words_of(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Each chunk covers at most 50 words, both bounds inclusive, and the last chunk ends exactly at
// the block's end. For example, 1540..1835 is 296 words, giving five chunks of 50 and then
// 1790..1835 of 46. 10..60 is 51 words, so it leaves a one-word chunk 60..60.
TEST(GenChunks, CutsABlockIntoReadsOfFiftyWords) {
    struct example {
        orv::amp::param_block block;
        std::vector<orv::amp::param_block> chunks;
    };
    const example examples[] = {
        {{4, 1540, 1835},
         {{4, 1540, 1589},
          {4, 1590, 1639},
          {4, 1640, 1689},
          {4, 1690, 1739},
          {4, 1740, 1789},
          {4, 1790, 1835}}},
        {{4, 0, 299},
         {{4, 0, 49}, {4, 50, 99}, {4, 100, 149}, {4, 150, 199}, {4, 200, 249}, {4, 250, 299}}},
        {{6, 10, 60}, {{6, 10, 59}, {6, 60, 60}}},
        {{4, 1536, 1539}, {{4, 1536, 1539}}}, // no larger than one chunk: whole
    };
    // The streamed range names the example that failed.
    for (const example &e : examples)
        EXPECT_EQ(orv::gen_chunks(e.block, 50), e.chunks) << e.block.start << ".." << e.block.end;
}

// join_floats gives fixed six decimals, single blanks and no trailing blank. payload_to_text uses
// the shorter float form (1234567 becomes 1.23457e+06), puts a blank after every value and closes
// with a line of "***".
TEST(JoinFloats, WritesSixDecimalsSeparatedBySingleBlanks) {
    EXPECT_EQ(orv::join_floats({}), "");
    EXPECT_EQ(orv::join_floats({1.5f, -0.25f, 3}), "1.500000 -0.250000 3.000000");
    EXPECT_EQ(orv::payload_to_text({1.5f, 1234567.0f}), "Payload size: 2\n1.5 1.23457e+06 \n***\n");
}

class ImpedanceSweep : public measurement_fixture {
protected:
    // Adds the frame whose channel rows the requests name, with a cable resistance of 0.75 that
    // the sweep writes into word 753. Block 4 is sized so that every read below falls inside it.
    // Words 2132..2427 (296 words) hold the sweep data. Words 1536..1539 hold 10.5, 11.5, 12.5 and
    // 13.5, one DC value for each channel position.
    ImpedanceSweep() {
        frame = add_frame({}, {{"t1_cable_resistance", "0.750000"}});
        // Channel position 2: reals 3, imags 4 at the first point.
        std::vector<std::uint32_t> &block4 = amp->blocks[4];
        block4.resize(2724);
        // Word 2132+i holds i. That makes reals 0..147 at 2132..2279 and imags 148..295 at
        // 2280..2427, which is why the last imag checked below is 295.
        for (std::size_t i = 0; i < 296; ++i)
            block4[2132 + i] = float_bits(static_cast<float>(i));
        // Overwriting the first real and imag with 3 and 4 makes the first magnitude an exact 5.
        block4[2132] = float_bits(3.0f);
        block4[2132 + 148] = float_bits(4.0f);
        for (int c = 0; c < 4; ++c)
            block4[1536 + c] = float_bits(10.5f + c);
    }

    // A calibrate request for one channel of the fixture's frame; channel 13 unless a test asks
    // for another.
    orv::model request(int channel_id = 13) {
        return channel_request(frame, channel_id, "calibrate");
    }
    // Runs the sweep on the fixture's device, service and timing. It returns 0 on success,
    // otherwise the failing code.
    std::uint32_t sweep(const orv::model &row) {
        return orv::perform_impedance_sweep(amp, row, service, timing);
    }
    // Keeps only the block reads and writes (get_params/put_params) in call order; other device
    // calls are left out.
    std::vector<std::string> block_calls() {
        std::vector<std::string> calls;
        for (const std::string &call : amp->calls())
            if (call.find("_params") != std::string::npos)
                calls.push_back(call);
        return calls;
    }

    int frame = 0;
};

// The order checked is: the selection words (a 1 at the third of four positions for channel 13),
// word 1119 set to 1.0, the cable resistance, stage 3 with its stage reads, the six data chunks,
// then stage 2 with its stage reads and the DC read.
TEST_F(ImpedanceSweep, ChannelTwoWritesItsWordsThenReadsItsDataInSixChunks) {
    ASSERT_EQ(sweep(request(13)), 0u);
    // Written words show up in the call log as the decimal of the float's bit pattern.
    const std::string cable = std::to_string(float_bits(0.75f));
    const std::string one = std::to_string(float_bits(1.0f));
    const std::vector<std::string> expected = {
        "put_params 6 1..4 = 0 0 1 0",
        "put_params 4 1119..1119 = " + one,
        "put_params 4 753..753 = " + cable,
        "put_params 6 0..0 = 3",
        "get_params 6 5..5",
        "get_params 6 5..5",
        "get_params 4 2132..2181",
        "get_params 4 2182..2231",
        "get_params 4 2232..2281",
        "get_params 4 2282..2331",
        "get_params 4 2332..2381",
        "get_params 4 2382..2427",
        "put_params 6 0..0 = 2",
        "get_params 6 5..5",
        "get_params 6 5..5",
        "get_params 4 1536..1539",
    };
    EXPECT_EQ(block_calls(), expected);
    EXPECT_TRUE(log.contains("performing impedance sweep"));
    EXPECT_TRUE(log.contains("Initializing impedance sweep w/ cable resistance: 0.750000"));
    // The payload log starts with the overwritten 3, then 1 2 3 from the filling loop.
    EXPECT_TRUE(log.contains("Payload size: 296\n3 1 2 3 "));

    // Rows are handed to the transactor, not stored; the sweep itself writes nothing to the
    // tables.
    const std::vector<tovo_test::queued_row> queued = take_queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].table, "impedance_sweeps");
    const orv::model &row = queued[0].row;
    EXPECT_EQ(row.id, 0);
    EXPECT_FALSE(row.has("id")); // a new row, numbered by the table
    EXPECT_EQ(row.get_string("channel_id"), "13");
    // 12.5 is the third DC word (1536 + 2) because channel 13 sits at position 2.
    EXPECT_EQ(row.get_string("dc_resistance"), "12.500000"); // word 1538
    // The whole string must match: date and time down to whole seconds, with no fraction and no
    // zone.
    EXPECT_TRUE(std::regex_match(row.get_string("timestamp"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    const std::vector<std::string> reals = words_of(row.get_string("reals"));
    const std::vector<std::string> imags = words_of(row.get_string("imags"));
    const std::vector<std::string> abs = words_of(row.get_string("abs"));
    // 296 data words split into two halves of 148 points each.
    ASSERT_EQ(reals.size(), 148u);
    ASSERT_EQ(imags.size(), 148u);
    ASSERT_EQ(abs.size(), 148u);
    EXPECT_EQ(reals[0], "3.000000");
    EXPECT_EQ(imags[0], "4.000000");
    // sqrt(3*3 + 4*4) = 5.
    EXPECT_EQ(abs[0], "5.000000");
    EXPECT_EQ(reals[147], "147.000000");
    EXPECT_EQ(imags[147], "295.000000");
    EXPECT_EQ(row.get_string("reals").find("  "), std::string::npos);
    EXPECT_NE(row.get_string("reals").back(), ' ');
}

// Applying each queued row as the transactor would shows that a sweep always inserts a new row. It
// never replaces an earlier sweep, even for another channel.
TEST_F(ImpedanceSweep, EachSweepBecomesANewRowOfTheTable) {
    for (int channel : {11, 13}) {
        ASSERT_EQ(sweep(request(channel)), 0u);
        for (tovo_test::queued_row &queued : take_queued())
            service.apply_transaction(
                orv::table_update(service.get_generic_model(queued.table), queued.row), false);
    }
    const std::vector<orv::model> rows = service.get_generic_model("impedance_sweeps").get_all();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].get_string("channel_id"), "11");
    EXPECT_EQ(rows[1].get_string("channel_id"), "13");
    EXPECT_NE(rows[0].id, rows[1].id);
    // The table stores the id it assigned as the row's "id" attribute as well.
    EXPECT_EQ(rows[1].get_string("id"), std::to_string(rows[1].id));
}

// The amplifier needs time after each stage command: every read of the
// stage result, the first included, comes after a wait of 0.5 s.
TEST_F(ImpedanceSweep, EveryStageReadWaitsHalfASecondFirst) {
    // With stage_polls at 2, each stage is read three times, so the two stages make six stage
    // reads.
    amp->stage_polls = 2;
    orv::measurement_timing paced = orv::standard_measurement_timing();
    std::vector<std::size_t> calls_before_wait;
    // The sleep only records how many device calls had been made when it ran; no real time passes.
    paced.sleep = [&](std::chrono::milliseconds duration) {
        EXPECT_EQ(duration.count(), 500);
        calls_before_wait.push_back(amp->calls().size());
    };
    ASSERT_EQ(orv::perform_impedance_sweep(amp, request(13), service, paced), 0u);
    const std::vector<std::string> calls = amp->calls();
    std::size_t stage_reads = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] != "get_params 6 5..5")
            continue;
        ++stage_reads;
        // A wait that ran while i calls had been made is followed directly by call i, so call i
        // must appear among the recorded counts.
        EXPECT_NE(std::find(calls_before_wait.begin(), calls_before_wait.end(), i),
                  calls_before_wait.end())
            << "no wait right before call " << i << " (" << calls[i - 1] << " came first)";
    }
    EXPECT_EQ(stage_reads, 6u) << "two stages of three reads each";
    // Equal counts mean the sweep waits nowhere except right before a stage read.
    EXPECT_EQ(calls_before_wait.size(), stage_reads);
}

TEST_F(ImpedanceSweep, AnAmplifierThatOnlyAcceptsItsParametersStillMeasures) {
    // Code 6 counts as success, so the sweep still queues its row.
    amp->block_code = 6; // "Parameter accepted", words delivered
    EXPECT_EQ(sweep(request()), 0u);
    EXPECT_EQ(take_queued().size(), 1u);
}

// One way for a sweep to fail. arrange alters the device, timing, service or request before the
// run. code is the result expected. device_asked says whether any call reached the device; it is
// false when the request is refused before the device is used.
struct sweep_failure {
    const char *what;
    std::function<void(tovo_test::measuring_device &, orv::measurement_timing &, orv::api &,
                       orv::model &)>
        arrange;
    std::uint32_t code;
    bool device_asked;
};

// Changes one attribute of a stored channel row, found by its id.
void set_channel(orv::api &service, int id, const char *key, const char *text) {
    orv::model change(id);
    change.set(key, text);
    service.get_generic_model("channels").update(change);
}

// A failures entry makes the call with that text return the given code, and the sweep returns that
// code unchanged. A short read starting at the given word makes the sweep return 1. Every bad
// request, channel or resistance also returns 1, with no device call.
const sweep_failure sweep_failures[] = {
    {"the DC stage is refused",
     [](auto &amp, auto &, auto &, auto &) { amp.failures["put_params 6 0..0 = 2"] = 8; }, 8, true},
    {"the DC read is not answered",
     [](auto &amp, auto &, auto &, auto &) { amp.failures["get_params 4 1536..1539"] = 13; }, 13,
     true},
    {"a chunk of the impedance data is not answered",
     [](auto &amp, auto &, auto &, auto &) { amp.failures["get_params 4 2232..2281"] = 13; }, 13,
     true},
    {"a chunk of the impedance data comes back short",
     [](auto &amp, auto &, auto &, auto &) { amp.short_read_start = 2382; }, 1, true},
    {"the DC read comes back short",
     [](auto &amp, auto &, auto &, auto &) { amp.short_read_start = 1536; }, 1, true},
    {"the stage result comes back empty",
     [](auto &amp, auto &, auto &, auto &) { amp.short_read_start = 5; }, 1, true},
    {"the selection is refused",
     [](auto &amp, auto &, auto &, auto &) { amp.failures["put_params 6 1..4"] = 1; }, 1, true},
    {"the stage never ends",
     [](auto &amp, auto &timing, auto &, auto &) {
         // A stage that never finishes is given up once the poll limit of 30 ms passes, and the
         // sweep returns 13.
         amp.stage_polls = -1;
         timing.stage_poll_limit = std::chrono::milliseconds(30);
     },
     13, true},
    {"an empty cable resistance",
     [](auto &, auto &, auto &service, auto &) {
         set_channel(service, 13, "t1_cable_resistance", "");
     },
     1, false},
    {"a cable resistance that is no number",
     [](auto &, auto &, auto &service, auto &) {
         set_channel(service, 13, "t1_cable_resistance", "abc");
     },
     1, false},
    {"a negative cable resistance",
     [](auto &, auto &, auto &service, auto &) {
         set_channel(service, 13, "t1_cable_resistance", "-1");
     },
     1, false},
    {"a channel of another frame",
     [](auto &, auto &, auto &service, auto &request) {
         // Channel 21 belongs to frame 2, while the request still names the fixture's frame.
         orv::model other(21);
         other.set("frame_id", "2");
         other.set("t1_cable_resistance", "0.5");
         service.get_generic_model("channels").insert(other);
         request.set("channel_id", "21");
     },
     1, false},
    {"a channel id that is no number",
     [](auto &, auto &, auto &, auto &request) { request.set("channel_id", "13x"); }, 1, false},
    {"no channel id", [](auto &, auto &, auto &, auto &request) { request.erase("channel_id"); }, 1,
     false},
    {"a frame id that is no number",
     [](auto &, auto &, auto &, auto &request) { request.set("frame_id", "one"); }, 1, false},
    {"a frame of five channels, the fifth asked for",
     [](auto &, auto &, auto &service, auto &request) {
         // The selection written at the start covers four positions (words 1..4). A fifth channel
         // of the frame is refused before any device call.
         orv::model extra(15);
         extra.set("t1_cable_resistance", "0.5");
         service.get_generic_model("channels").insert(extra);
         orv::model change(1);
         change.set("channels", "11 12 13 14 15");
         service.get_generic_model("frames").update(change);
         request.set("channel_id", "15");
     },
     1, false},
};

class ImpedanceSweepFailure : public ImpedanceSweep,
                              public ::testing::WithParamInterface<sweep_failure> {};

// Whatever the failure, no row reaches the transactor.
TEST_P(ImpedanceSweepFailure, StoresNothing) {
    const sweep_failure &e = GetParam();
    orv::model row = request();
    e.arrange(*amp, timing, service, row);
    EXPECT_EQ(sweep(row), e.code);
    EXPECT_TRUE(take_queued().empty());
    // The device log is non-empty exactly when the case expects the device to have been asked.
    EXPECT_EQ(!amp->calls().empty(), e.device_asked);
}

// Test names keep only the letters and digits of the description, so "the DC stage is refused"
// becomes "theDCstageisrefused".
INSTANTIATE_TEST_SUITE_P(Cases, ImpedanceSweepFailure, ::testing::ValuesIn(sweep_failures),
                         [](const auto &info) {
                             std::string name;
                             for (const char *c = info.param.what; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

// on_call runs inside every device call, so the check covers every call of the run. The mutex must
// be free again once the sweep returns.
TEST_F(ImpedanceSweep, HoldsTheDeviceForItsWholeRun) {
    bool held_throughout = true;
    amp->on_call = [&] { held_throughout = held_throughout && !device_mutex_free(); };
    ASSERT_EQ(sweep(request()), 0u);
    EXPECT_TRUE(held_throughout);
    EXPECT_TRUE(device_mutex_free());
}

} // namespace
