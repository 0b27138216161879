// Routed channel names, channel labels and the pilot-tone reads of the Mirel
// device over real UDP against the simulated amplifier.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/strings.h"
#include "devices/mirel_device.h"
#include "tests/devices/mirel_device_fixture.h"

namespace {

using namespace orv::amp;
using tovo_test::MirelDeviceTest;
using tovo_test::ReplyFault;

using MirelRoutingTest = MirelDeviceTest;
using MirelPilotToneTest = MirelDeviceTest;

// Builds the 24 route queries in the order get_routed_names sends them: DSPs A to D, modules 1 to
// 6 within each.
std::vector<std::string> route_queries() {
    std::vector<std::string> queries;
    for (char dsp : std::string("ABCD"))
        for (int module = 1; module <= 6; ++module)
            queries.push_back(std::string("Dev.Route?") + dsp + " " + std::to_string(module));
    return queries;
}

// routes[0] is A1 and routes[7] is B2, with six modules per DSP. Each route string has one column
// per output, 0 to 3. A module feeding two outputs gets numbered names, Front1 and Front2. After
// the 24 route queries come the four module labels and the two bridge modes. Output labels are
// then read once per routed output, so A 1 twice and B 2 once, and the unrouted output 2 is never
// asked.
TEST_F(MirelRoutingTest, RoutedNamesFollowTheRouteTable) {
    auto device = make_device();
    // A1 feeds outputs 0 and 1, B2 output 3; output 2 is unrouted.
    change_amplifier([](auto &a) {
        a.routes.fill("- - - -");
        a.routes[0] = "X X - -";
        a.routes[7] = "- - - X";
        a.module_labels = {"Main", "Sub", "", ""};
        a.output_labels[0] = "Front";
        a.output_labels[7] = "Low";
    });
    std::vector<std::string> names;
    ASSERT_EQ(device->get_routed_names(names), 0u);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Main.Front1", "Main.Front2", "Unrouted", "Sub.Low"}));
    std::vector<std::string> expected = route_queries();
    for (const char *label : {"Mod.Mod.Label?A", "Mod.Mod.Label?B", "Mod.Mod.Label?C",
                              "Mod.Mod.Label?D", "Dev.BridgeMode?1", "Dev.BridgeMode?2",
                              "Mod.Out.Label?A 1", "Mod.Out.Label?A 1", "Mod.Out.Label?B 2"})
        expected.push_back(label);
    EXPECT_EQ(sent_commands(), expected);
}

// With bridge mode 1 reported as on, output 1 no longer counts as A1's second output. A1 keeps
// only output 0, so its name loses the numeric suffix and output 1 reads Unrouted.
TEST_F(MirelRoutingTest, BridgedPairLeavesItsOddOutputUnrouted) {
    auto device = make_device();
    change_amplifier([](auto &a) {
        a.routes.fill("- - - -");
        a.routes[0] = "X X - -";
        a.module_labels = {"Main", "", "", ""};
        a.output_labels[0] = "Front";
        a.text_replies["Dev.BridgeMode?1"] = "1";
    });
    std::vector<std::string> names;
    ASSERT_EQ(device->get_routed_names(names), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"Main.Front", "Unrouted", "Unrouted", "Unrouted"}));
}

// B 3 is the ninth query (six for A, then B1, B2, B3), so query_routes stops after eight routes
// and returns 13. get_routed_names returns the same code and leaves names empty.
TEST_F(MirelRoutingTest, ReadFailureStopsAndReturnsItsCode) {
    auto device = make_device();
    change_amplifier([](auto &a) { a.unanswered.insert("Dev.Route?B 3"); });
    std::vector<std::string> routes, names;
    EXPECT_EQ(device->query_routes(routes), 13u);
    EXPECT_EQ(routes.size(), 8u);
    EXPECT_EQ(device->get_routed_names(names), 13u);
    EXPECT_TRUE(names.empty());
}

// Channel 3 is addressed as #4. When the module label read fails, the output label is not read and
// output keeps its old value.
TEST_F(MirelRoutingTest, ChannelLabelsAreTheRawReplies) {
    auto device = make_device();
    std::string module, output;
    ASSERT_EQ(device->get_channel_labels(3, module, output), 0u);
    EXPECT_EQ(module, "Sub");
    EXPECT_EQ(output, "Right");
    EXPECT_EQ(sent_commands(), (std::vector<std::string>{"Mod.Mod.Label?#4", "Mod.Out.Label?#4"}));
    change_amplifier([](auto &a) { a.unanswered.insert("Mod.Mod.Label?#1"); });
    output = "kept";
    EXPECT_EQ(device->get_channel_labels(0, module, output), 13u);
    EXPECT_EQ(output, "kept");
}

TEST_F(MirelRoutingTest, NamesReadBackWriteBackUnchanged) {
    auto device = make_device();
    change_amplifier([](auto &a) {
        a.routes.fill("- - - -");
        a.routes[0] = "X X - -"; // A1 feeds two outputs
        a.routes[6] = "- - X -";
        a.routes[7] = "- - - X";
        a.module_labels = {"Main", "Sub", "", ""};
        a.output_labels[0] = "Front";
        a.output_labels[6] = "Left";
        a.output_labels[7] = "Right";
    });
    std::vector<std::string> names;
    ASSERT_EQ(device->get_routed_names(names), 0u);
    // Outputs 2 and 3 are renamed. Outputs 0 and 1 keep Main.Front1 and Main.Front2, which write
    // back as module Main and output Front on each, without the numeric suffix.
    names[2] = "Bass.Left";
    names[3] = "Bass.Right";
    peer.clear_received();
    ASSERT_EQ(device->set_channel_names(names), 0u);
    std::vector<std::string> sent = sent_commands();
    // Of the erased commands, 24 are route queries and 2 are bridge-mode queries. No label reads
    // come before the writes.
    sent.erase(sent.begin(), sent.begin() + 26); // the routes and bridge modes
    EXPECT_EQ(sent, (std::vector<std::string>{"Mod.Mod.Label=#1 Main", "Mod.Out.Label=#1 Front",
                                              "Mod.Mod.Label=#2 Main", "Mod.Out.Label=#2 Front",
                                              "Mod.Mod.Label=#3 Bass", "Mod.Out.Label=#3 Left",
                                              "Mod.Mod.Label=#4 Bass", "Mod.Out.Label=#4 Right"}));
    std::vector<std::string> again;
    ASSERT_EQ(device->get_routed_names(again), 0u);
    // Reading back after the writes must give the very names written, including the renumbered
    // Front1 and Front2.
    EXPECT_EQ(again, names);
}

TEST_F(MirelRoutingTest, NamesThatDoNotFitTheRoutingAreRefusedUnwritten) {
    auto device = make_device();
    struct refusal {
        std::vector<std::string> names;
        const char *log_line;
    };
    // The first case gives outputs 0 and 1, both fed from DSP A, different prefixes. The other two
    // cases break the dot rule. Each refusal returns 1 and sends no command containing '='.
    const refusal cases[] = {
        // The typical amplifier routes A1, A2, B1, B2 to outputs 0 .. 3.
        {{"Main.Left", "Other.Right", "Sub.Left", "Sub.Right"},
         "Mirel routing not compatible with TOVO!"},
        {{"Main.Left", "Main.Right", "Sub.", "Sub.Right"},
         "TOVO channel names not compatible with Mirel. Must have at least one dot in name, and "
         "must not end with a dot"},
        {{"Main.Left", "Main.Right", "Sub", "Sub.Right"},
         "TOVO channel names not compatible with Mirel. Must have at least one dot in name, and "
         "must not end with a dot"},
    };
    for (const refusal &c : cases) {
        peer.clear_received();
        EXPECT_EQ(device->set_channel_names(c.names), 1u);
        EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
        for (const auto &text : sent_texts())
            EXPECT_EQ(text.find('='), std::string::npos) << text;
    }
    // Neither another count of names nor a label that cannot travel sends anything.
    const std::vector<std::string> unsendable[] = {
        {"Main.Left", "Main.Right", "Sub.Left"},
        {"Main.Left", "Main.Right", "Sub.Left", "Sub.Right", "Sub.Extra"},
        {"Main.Left", "Main.Right", "Sub.Left", "Sub." + std::string(120, 'r')},
        {"Main.Left", "Main.Right", "Sub.Left", "Sub.Ri\nght"},
        {"Main.Left", "Main.Right", "Sub.Left", "Sub." + std::string(200, 'r')},
    };
    for (const auto &names : unsendable) {
        peer.clear_received();
        EXPECT_EQ(device->set_channel_names(names), 1u);
        for (const auto &text : sent_texts())
            EXPECT_EQ(text.find('='), std::string::npos) << text;
    }
}

TEST_F(MirelRoutingTest, FailedLabelWriteStopsThere) {
    auto device = make_device();
    // Only the label write for output #3 goes unanswered. set_channel_names returns 13 and sends
    // nothing after it, so the writes end with that failing one.
    change_amplifier([](auto &a) { a.unanswered.insert("Mod.Out.Label=#3 Left"); });
    EXPECT_EQ(device->set_channel_names({"Main.Left", "Main.Right", "Sub.Left", "Sub.Right"}), 13u);
    std::vector<std::string> writes;
    for (const auto &text : sent_commands())
        if (text.find('=') != std::string::npos)
            writes.push_back(text);
    EXPECT_EQ(writes, (std::vector<std::string>{"Mod.Mod.Label=#1 Main", "Mod.Out.Label=#1 Left",
                                                "Mod.Mod.Label=#2 Main", "Mod.Out.Label=#2 Right",
                                                "Mod.Mod.Label=#3 Sub", "Mod.Out.Label=#3 Left"}));
}

TEST_F(MirelPilotToneTest, CalibrationDoneByMask) {
    auto device = make_device();
    struct done_case {
        std::string reported;
        ptg2_calibration_mask mask;
        int done;
    };
    // Each case gives the reply to the calibration status query, the mask asked for, and the done
    // bits expected. The tab case shows that fields may be separated by any whitespace.
    const done_case cases[] = {
        {"2 0 0 0", 0x111, 0x011}, {"0 0 0 0", 0x111, 0},      {"3 0 0 0", 0x100, 0x100},
        {"0 0 1 0", 0x400, 0x400}, {"0\t0 1 0", 0x444, 0x400},
    };
    for (const done_case &c : cases) {
        change_amplifier([&](auto &a) { a.calibration_started = c.reported; });
        int done = -1;
        EXPECT_EQ(device->is_ptg2_calibration_done(c.mask, done), 0u) << c.reported;
        EXPECT_EQ(done, c.done) << c.reported;
        // The status is logged with control characters escaped, so the tab case appears in its
        // escaped form.
        EXPECT_TRUE(log.contains("Calibration status: " + escape_control_characters(c.reported)));
    }
    int done = -1;
    EXPECT_EQ(device->is_ptg2_calibration_done(0x3, done), 1u); // two channels
    EXPECT_EQ(done, -1);
}

TEST_F(MirelPilotToneTest, CalibrationRunsUntilTheAmplifierReportsIt) {
    auto device = make_device();
    // The amplifier says "not done" until it is told otherwise, so the first
    // look cannot come too late on a loaded machine.
    change_amplifier([](auto &a) { a.calibration_ms = -1; });
    ASSERT_EQ(device->start_ptg2_calibration(0x111), 0u);
    int done = -1;
    ASSERT_EQ(device->is_ptg2_calibration_done(0x111, done), 0u);
    // While calibration runs, done is 0. Once the amplifier reports it finished, done equals the
    // whole mask.
    EXPECT_EQ(done, 0);
    change_amplifier([](auto &a) { a.calibration_ms = 0; });
    ASSERT_EQ(device->is_ptg2_calibration_done(0x111, done), 0u);
    EXPECT_EQ(done, 0x111);
}

TEST_F(MirelPilotToneTest, CalibrationResultsFillTheirPositions) {
    auto device = make_device();
    change_amplifier([](auto &a) {
        a.text_replies["Dev.Vigiltone.Threshold?2"] = "1.5 2.5 3.5 4.5";
        a.text_replies["Dev.Vigiltone.RefImp?2"] = "8.25 16.5";
        a.text_replies["Dev.Vigiltone.Readings?2"] = "7.75 15.5 99 98";
        a.text_replies["Dev.Vigiltone.Factor?2"] = "0.975 1.025";
    });
    ptg2_calibration_result r;
    // Channel index 1 is addressed as ?2. The threshold reply fills t1 lower, t2 lower, t1 upper
    // and t2 upper in that order. RefImp and Factor fill one t1 and one t2 value each. Readings
    // fills the two read impedances from its first two values, and its 99 and 98 are not used.
    ASSERT_EQ(device->get_calibration_results(1, r), 0u);
    const float got[] = {r.t1_lower_threshold, r.t2_lower_threshold, r.t1_upper_threshold,
                         r.t2_upper_threshold, r.t1_ref_impedance,   r.t2_ref_impedance,
                         r.t1_read_impedance,  r.t2_read_impedance,  r.t1_factor,
                         r.t2_factor};
    const float want[] = {1.5f, 2.5f, 3.5f, 4.5f, 8.25f, 16.5f, 7.75f, 15.5f, 0.975f, 1.025f};
    for (size_t i = 0; i < std::size(want); ++i)
        EXPECT_FLOAT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(sent_commands(),
              (std::vector<std::string>{"Dev.Vigiltone.Threshold?2", "Dev.Vigiltone.RefImp?2",
                                        "Dev.Vigiltone.Readings?2", "Dev.Vigiltone.Factor?2"}));

    // A reply of another length stops the read with the positions filled so far.
    change_amplifier([](auto &a) { a.text_replies["Dev.Vigiltone.RefImp?2"] = "8.25"; });
    ptg2_calibration_result partial;
    // The thresholds are already filled when the one-value RefImp reply returns 1. The reference
    // impedance keeps its default of 0.
    EXPECT_EQ(device->get_calibration_results(1, partial), 1u);
    EXPECT_FLOAT_EQ(partial.t2_upper_threshold, 4.5f);
    EXPECT_EQ(partial.t1_ref_impedance, 0.0f);
}

TEST_F(MirelPilotToneTest, SignalForAllChannelsStopsAtTheFirstFailure) {
    auto device = make_device();
    // Channels 1 to 4 are written in turn, with both levels given to three decimals.
    ASSERT_EQ(device->set_ptg2_signal_all(10, 24000, 0.06f, 0.06f), 0u);
    EXPECT_EQ(sent_commands(),
              (std::vector<std::string>{"Dev.Vigiltone.Signal=1 10 24000 0.060 0.060",
                                        "Dev.Vigiltone.Signal=2 10 24000 0.060 0.060",
                                        "Dev.Vigiltone.Signal=3 10 24000 0.060 0.060",
                                        "Dev.Vigiltone.Signal=4 10 24000 0.060 0.060"}));
    change_amplifier([](auto &a) { a.behaviour.fault = ReplyFault::silent; });
    peer.clear_received();
    // With the amplifier silent, channel 1 fails with 13 and channels 2 to 4 are never sent.
    // sent_commands lists the command once, while sent_texts holds each of its four sends.
    EXPECT_EQ(device->set_ptg2_signal_all(10, 24000, 0.06f, 0.06f), 13u);
    EXPECT_EQ(sent_commands(),
              std::vector<std::string>{"Dev.Vigiltone.Signal=1 10 24000 0.060 0.060"});
    EXPECT_EQ(sent_texts().size(), 4u); // its four attempts
}

} // namespace
