// The simulated Mirel device: its answers, its store, its refusals, and the
// Mirel device's own operations running on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>

#include "devices/mirel_network_interface.h"
#include "devices/mock_mirel_device.h"
#include "devices/status_engine.h"
#include "tests/driver/driver_test_support.h"
#include "tests/support/network_namespace.h"

namespace {

using namespace orv::amp;

class MockMirelDeviceTest : public ::testing::Test {
protected:
    // Each test points the Mirel network code at the host-side test address and captures the log,
    // so the mock's messages can be checked.
    void SetUp() override { set_network_interface(tovo_test::host_side_address); }
    tovo_test::CapturedLog log;
};

TEST_F(MockMirelDeviceTest, ConstructionBuildsTheTableFromItsOwnAnswers) {
    // Construction runs the table build on the mock's own replies: "VXP-L" gives model code 5 and
    // "VX-P L", matching the model table, and the dictionary version matches the
    // "Amp.Version.SWFID?" reply below.
    mock_mirel_device device{{1, 1, 1}};
    EXPECT_TRUE(device.params_valid.load());
    EXPECT_TRUE(device.ptg2_support.load());
    EXPECT_FLOAT_EQ(device.dico_version_value.load(), 7.0f);
    EXPECT_FALSE(device.is_offline());
    int code = 0;
    std::string name, type;
    ASSERT_EQ(device.get_model(code, name, type), 0u);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(name, "VX-P L");
    EXPECT_EQ(type, "mirel");
}

TEST_F(MockMirelDeviceTest, CommandsAnswerFromTablesAndStore) {
    mock_mirel_device device{{1, 1, 1}};
    struct answer {
        std::string command, reply, log_line;
    };
    // The route replies follow the routing test's simulated table: "Dev.Route?B 2" is index 7 and
    // "Dev.Route?D 6" index 23. DSP letter E, module 0 or 7, writes ("=") and actions ("!") give
    // status 0 with an empty reply and a not-implemented log line. "#n" addresses a channel by
    // number.
    const answer answers[] = {
        {"Dev.Route?B 2", "- X - -", "MOCK CMD: Dev.Route?B 2"},
        {"Dev.Route?A 2", "- - - -", ""},
        {"Dev.Route?D 6", "- - X X", ""},
        {"Dev.Route?E 7", "", "MOCK NOT IMPLEMENTED FOR: Dev.Route"},
        {"Dev.Route?A 0", "", "MOCK NOT IMPLEMENTED FOR: Dev.Route"},
        {"Mod.Mod.Label?B", "ModB", ""},
        {"Mod.Out.Label?C 2", "Dsp2-C", ""},
        {"Mod.Out.Label?C 7", "", "MOCK NOT IMPLEMENTED FOR: Mod.Out.Label"},
        {"Mod.Mod.Label?#3", "mod.mod.3", "\tread channel: 3"},
        {"Mod.Out.Label?#1", "mod.out.1", ""},
        {"Dev.BridgeMode?2", "0", ""},
        {"Dev.Reset.Soft!", "", "MOCK NOT IMPLEMENTED FOR: Dev.Reset.Soft"},
        {"Dev.Pwr.Mute=1 1", "", "MOCK NOT IMPLEMENTED FOR: Dev.Pwr.Mute"},
        {"Mod.Mod.Label=#1 Main", "", "MOCK NOT IMPLEMENTED FOR: Mod.Mod.Label"},
        {"Dev.FrameLabel?", "frame", ""},
        {"Dev.ModelName?", "VXP-L", ""},
        {"Amp.Version.SWFID?", "7.0", ""},
        {"Dev.Vigiltone.Threshold?1", "1 1 1 1", ""},
        {"Mod.Out.AmpGain?#2", "1 1 1", ""},
        {"Dev.Fuse.NominalCurrent?", "1 1", ""},
    };
    for (const answer &a : answers) {
        // Starting from "stale" shows that an expected empty reply really clears the output.
        std::string reply = "stale";
        EXPECT_EQ(device.hbx_param(a.command, reply), 0u) << a.command;
        EXPECT_EQ(reply, a.reply) << a.command;
        if (!a.log_line.empty()) {
            EXPECT_TRUE(log.contains(a.log_line)) << a.command;
        }
    }
    // The fixed label tables are answered before the command is even logged.
    EXPECT_FALSE(log.contains("MOCK CMD: Mod.Out.Label?C 2"));
    // A stored value is kept.
    std::string reply;
    // Reading the threshold a second time gives the same text, so the answer comes from the store.
    device.hbx_param("Dev.Vigiltone.Threshold?1", reply);
    EXPECT_EQ(reply, "1 1 1 1");
}

TEST_F(MockMirelDeviceTest, CommandsOutsideItsTablesThrow) {
    mock_mirel_device device{{1, 1, 1}};
    // A command with a blank, with no query mark, for an unknown parameter or with an empty write
    // throws; the two log spellings below come from different command forms and are checked as
    // written.
    for (const char *command : {"Dev Power?", "Dev.Power", "Dev.Unknown?", "Dev.Unknown?1",
                                "Dev.Unknown?#2", "Dev.Vigiltone.CalibStart="}) {
        std::string reply;
        EXPECT_THROW(device.hbx_param(command, reply), std::exception) << command;
    }
    EXPECT_TRUE(log.contains("MOCK: INVALID COMMAND??: 'Dev Power?'"));
    EXPECT_TRUE(log.contains("MOCK - NO PARAM FOR: Dev.Unknown NEEDS SPECIAL TREATMENT"));
    EXPECT_TRUE(log.contains("MOCK - NO PARAM FOR: Dev.Unknown NEED'S SPECIAL TREATMENT"));
}

TEST_F(MockMirelDeviceTest, MirelOperationsRunOnItsAnswers) {
    mock_mirel_device device{{1, 1, 1}};
    std::vector<std::string> names;
    // Module labels are "Mod<letter>" and output labels "Dsp<module>-<letter>"; the two channels
    // fed by DSP D's sixth module get the position digits 1 and 2.
    ASSERT_EQ(device.get_routed_names(names), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"ModA.Dsp1-A", "ModB.Dsp2-B", "ModD.Dsp6-D1",
                                               "ModD.Dsp6-D2"}));
    std::string name;
    ASSERT_EQ(device.get_name(name), 0u);
    EXPECT_EQ(name, "frame");
    int muted = -1;
    ASSERT_EQ(device.get_mute(0, muted), 0u);
    EXPECT_EQ(muted, 1);
    EXPECT_EQ(device.set_mute(0, 0), 0u);
    EXPECT_EQ(device.soft_reset(), 0u);

    std::vector<int> status;
    ASSERT_EQ(device.get_monitor_params(status), 0u);
    std::vector<int> expected;
    // The expected status is the simplified status of mock_monitor_words with one extra 0 at the
    // end.
    compute_simplified_status(mock_monitor_words, expected);
    expected.push_back(0);
    EXPECT_EQ(status, expected);
    EXPECT_EQ(status.size(), 27u);
}

TEST_F(MockMirelDeviceTest, DiscoveryReportsOneDevice) {
    // Discovery reports the mock's own id and logs it in the formatted name form.
    EXPECT_EQ(mock_mirel_device::discover(), (std::vector<MirelDeviceId>{{1, 1, 1}}));
    EXPECT_TRUE(log.contains("Number of devices found: 1"));
    EXPECT_TRUE(log.contains("Device name: 00000001:00000001"));
}

TEST_F(MockMirelDeviceTest, WithoutAnInterfaceNothingAnswers) {
    mock_mirel_device device{{1, 1, 1}};
    // Removing the tovo0 link, with ip found on the PATH or at either fixed path, takes the
    // interface away; the test stops if all three commands fail.
    ASSERT_EQ(
        std::system("ip link del tovo0 2>/dev/null || /usr/sbin/ip link del tovo0 2>/dev/null "
                    "|| /sbin/ip link del tovo0"),
        0);
    set_network_interface("");
    std::string reply = "untouched";
    // With no interface every call returns status 1, leaves its outputs untouched, and discovery
    // finds nothing.
    EXPECT_EQ(device.hbx_param("Dev.FrameLabel?", reply), 1u);
    EXPECT_EQ(reply, "untouched");
    std::vector<int> status;
    EXPECT_EQ(device.get_monitor_params(status), 1u);
    EXPECT_TRUE(status.empty());
    EXPECT_TRUE(mock_mirel_device::discover().empty());
}

} // namespace
