// The Mirel device over real UDP against the simulated amplifier: the exact
// command texts, single parameters, the reply cache, the timeout streak, the
// R36 transactions, the monitor read and the dictionary version.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "catalogue/mirel_param_table.h"
#include "common/descriptor_budget.h"
#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "devices/stage_wait.h"
#include "tests/devices/mirel_device_fixture.h"
#include "tests/support/eventually.h"

namespace {

using namespace orv::amp;
using tovo_test::mirel_row;
using tovo_test::MirelDeviceTest;
using tovo_test::ReplyFault;

TEST_F(MirelDeviceTest, ConstructionReadsModelAndVersionThenBuildsTheTable) {
    mirel_device device{tovo_test::amplifier_id};
    EXPECT_EQ(sent_commands(), (std::vector<std::string>{"Dev.ModelName?", "Amp.Version.SWFID?"}));
    EXPECT_TRUE(device.params_valid.load());
    EXPECT_TRUE(device.ptg2_support.load()); // VXP-L is model 5
    EXPECT_FLOAT_EQ(device.dico_version_value.load(), 7.2f);
    std::vector<param_descriptor> all, live;
    EXPECT_EQ(device.get_param_list(0, all), 0u);
    EXPECT_EQ(device.get_param_list(1, live), 0u);
    EXPECT_EQ(all.size(), 143u);
    EXPECT_EQ(live.size(), 35u);
    EXPECT_EQ(device.min_req_dico_version(), 7.0f);
}

TEST_F(MirelDeviceTest, EachOperationSendsItsCommandText) {
    auto device = make_device();
    int value = 0;
    bool controls = false;
    std::string text, model, type;
    struct operation {
        std::function<uint32_t()> run;
        std::string command;
    };
    const operation operations[] = {
        {[&] { return device->get_mute(2, value); }, "Dev.Pwr.Mute?3"},
        {[&] { return device->set_mute(0, 1); }, "Dev.Pwr.Mute=1 1"},
        {[&] { return device->set_power(1); }, "Dev.Power=1"},
        {[&] { return device->get_power_status(value); }, "Dev.Power?"},
        {[&] { return device->get_name(text); }, "Dev.FrameLabel?"},
        {[&] { return device->set_name("Stage Right"); }, "Dev.FrameLabel=Stage Right"},
        {[&] { return device->get_model(value, model, type); }, "Dev.ModelName?"},
        {[&] { return device->get_bridge_mode(0, value, controls); }, "Dev.BridgeMode?1"},
        {[&] { return device->get_bridge_mode(1, value, controls); }, "Dev.BridgeMode?1"},
        {[&] { return device->get_bridge_mode(2, value, controls); }, "Dev.BridgeMode?2"},
        {[&] { return device->get_bridge_mode(3, value, controls); }, "Dev.BridgeMode?2"},
        {[&] { return device->soft_reset(); }, "Dev.Reset.Soft!"},
        {[&] { return device->set_ptg2_ref_impedances(0, 10000, 10000); },
         "Dev.Vigiltone.RefImp=1 10000.00 10000.00"},
        {[&] { return device->set_ptg2_factors(3, 1, 0.5f); },
         "Dev.Vigiltone.Factor=4 1.000 0.500"},
        {[&] { return device->set_ptg2_signal(2, 10, 24000, 0.06f, 0.06f); },
         "Dev.Vigiltone.Signal=3 10 24000 0.060 0.060"},
        {[&] { return device->enable_ptg2(5, 3, 1); }, "Dev.Vigiltone.Enable=4 1"},
        {[&] { return device->start_ptg2_calibration(0x400); }, "Dev.Vigiltone.CalibStart=0 0 1 0"},
        {[&] { return device->start_ptg2_calibration(0x444); }, "Dev.Vigiltone.CalibStart=0 0 3 0"},
        {[&] { return device->is_ptg2_calibration_done(0x100, value); },
         "Dev.Vigiltone.CalibDone?"},
    };
    for (const operation &op : operations) {
        peer.clear_received();
        EXPECT_EQ(op.run(), 0u) << op.command;
        EXPECT_EQ(sent_commands(), std::vector<std::string>{op.command});
    }
}

TEST_F(MirelDeviceTest, SimpleReadsDeliverTheReply) {
    auto device = make_device();
    change_amplifier([](auto &a) {
        a.text_replies["Dev.Pwr.Mute?2"] = "1";
        a.text_replies["Dev.BridgeMode?2"] = "1 0";
        a.text_replies["Dev.ModelName?"] = "KRD";
    });
    int muted = 0, bridged = 0, power = 7, code = 0;
    bool controls = true;
    std::string name, model, type;
    EXPECT_EQ(device->get_mute(1, muted), 0u);
    EXPECT_EQ(muted, 1);
    EXPECT_EQ(device->get_bridge_mode(3, bridged, controls), 0u);
    EXPECT_EQ(bridged, 1);
    EXPECT_FALSE(controls);
    EXPECT_EQ(device->get_power_status(power), 0u);
    EXPECT_EQ(power, 1);
    EXPECT_EQ(device->get_name(name), 0u);
    EXPECT_EQ(name, "Stage Left");
    EXPECT_EQ(device->get_model(code, model, type), 0u);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(model, "KR-D");
    EXPECT_EQ(type, "mirel");
}

TEST_F(MirelDeviceTest, SingleParameterWritesSendExactSettings) {
    auto device = make_device();
    struct write_case {
        param_descriptor row;
        std::string text;
        std::vector<std::string> commands;
    };
    const write_case cases[] = {
        {mirel_row("fuse_type"), "2", {"Dev.Fuse.Type= 2"}},
        {mirel_row("mute", 2), "1", {"Dev.Pwr.Mute=3 1"}},
        {mirel_row("flexi_z_nominal_load", 1), "8", {"Dev.KWM.ZNominalLoad=2 8.00"}},
        // One value of four: read them all, replace the slot, write them all.
        {mirel_row("t2_frequency", 0),
         "1500",
         {"Dev.Vigiltone.Signal?1", "Dev.Vigiltone.Signal=1 10 1500 0.060 0.060"}},
        // The page's text becomes one canonical number.
        {mirel_row("t1_amplitude", 3),
         " 0.50",
         {"Dev.Vigiltone.Signal?4", "Dev.Vigiltone.Signal=4 10 24000 0.5 0.060"}},
        {mirel_row("fuse_current_limit"),
         "20",
         {"Dev.Fuse.NominalCurrent?", "Dev.Fuse.NominalCurrent= 20 12.50"}},
        {mirel_row("flexi_protected", 0), "-2147483648", {"Dev.KWM.ProtDesired=1 -2147483648"}},
    };
    for (const write_case &c : cases) {
        peer.clear_received();
        EXPECT_EQ(device->put_single_param(c.row, c.text), 0u) << c.row.key;
        EXPECT_EQ(sent_commands(), c.commands) << c.row.key;
    }
}

TEST_F(MirelDeviceTest, WritingTwoSlotsOfOneCommandKeepsBoth) {
    auto device = make_device();
    device->enable_caching(); // as during a monitoring pass
    ASSERT_EQ(device->put_single_param(mirel_row("t1_frequency", 0), "20"), 0u);
    ASSERT_EQ(device->put_single_param(mirel_row("t2_frequency", 0), "30000"), 0u);
    std::string signal;
    change_amplifier([&](auto &a) { signal = a.text_replies["Dev.Vigiltone.Signal?1"]; });
    EXPECT_EQ(signal, "20 30000 0.060 0.060");
}

TEST_F(MirelDeviceTest, SingleParameterWritesThatCannotBeSentAreRefused) {
    auto device = make_device();
    struct refusal {
        param_descriptor row;
        std::string text;
    };
    const refusal cases[] = {
        {mirel_row("mute", 0), "loud"},        {mirel_row("attenuation", 0), "x"},
        {mirel_row("profile", 0), "7"}, // no lookup pair
        {mirel_row("t1_frequency", 0), "1 2"}, {mirel_row("t1_frequency", 0), "12abc"},
        {mirel_row("fuse_current_limit"), ""},
    };
    for (const refusal &c : cases) {
        peer.clear_received();
        EXPECT_EQ(device->put_single_param(c.row, c.text), 1u) << c.row.key << " " << c.text;
        EXPECT_TRUE(sent_commands().empty()) << c.row.key << " " << c.text;
    }
    // A read whose value count is wrong stops the write before its setting.
    change_amplifier([](auto &a) { a.text_replies["Dev.Vigiltone.Signal?1"] = "10 24000 0.060"; });
    peer.clear_received();
    EXPECT_EQ(device->put_single_param(mirel_row("t2_frequency", 0), "1500"), 1u);
    EXPECT_EQ(sent_commands(), std::vector<std::string>{"Dev.Vigiltone.Signal?1"});
    // A row of the other family.
    param_descriptor tesira_row;
    tesira_row.set_tesira_address({1, 2});
    param_value value;
    EXPECT_EQ(device->put_single_param(tesira_row, "1"), 1u);
    EXPECT_EQ(device->get_single_param(tesira_row, value), 1u);
}

TEST_F(MirelDeviceTest, SingleParameterReadsTakeTheirSlot) {
    auto device = make_device();
    struct read_case {
        param_descriptor row;
        std::string query;
        param_value expected;
    };
    const read_case cases[] = {
        {mirel_row("temperature_slot"), "Dev.Frame.Temp?", param_value{uint32_t{41}}},
        {mirel_row("power_status"), "Dev.Power?", param_value{uint32_t{1}}},
        {mirel_row("gain", 1), "Mod.Out.AmpGain?#2", param_value{26.0f}},
        {mirel_row("actual_vpl_threshold", 2), "Mod.Out.AmpVPL?#3", param_value{141.4f}},
        {mirel_row("amp_max_out_voltage", 2), "Dev.KWM.Capability?", param_value{150.0f}},
        {mirel_row("t2_read_impedance", 3), "Dev.Vigiltone.Readings?4", param_value{8.2f}},
    };
    for (const read_case &c : cases) {
        peer.clear_received();
        param_value value;
        EXPECT_EQ(device->get_single_param(c.row, value), 0u) << c.row.key;
        EXPECT_EQ(value, c.expected) << c.row.key;
        EXPECT_EQ(sent_commands(), std::vector<std::string>{c.query});
    }
}

// Replies that do not hold what the operation needs end in code 1, and the
// process goes on.
TEST_F(MirelDeviceTest, BadRepliesAreCodeOne) {
    auto device = make_device();
    struct bad_reply {
        std::string reply;
        const char *why;
    };
    const bad_reply replies[] = {
        {"ON", "not a number"}, {"1 ", "trailing blank"}, {"", "empty"},
        {"1 0", "two values"},  {"1\r", "line end"},      {"-", "a sign alone"},
    };
    for (const bad_reply &bad : replies) {
        change_amplifier([&](auto &a) {
            a.text_replies["Dev.Pwr.Mute?1"] = bad.reply;
            a.text_replies["Dev.Power?"] = bad.reply;
            a.text_replies["Mod.Out.AmpGain?#1"] = bad.reply;
        });
        int muted = 5, power = 5;
        param_value value = uint32_t{99};
        EXPECT_EQ(device->get_mute(0, muted), 1u) << bad.why;
        EXPECT_EQ(muted, 5) << bad.why;
        EXPECT_EQ(device->get_power_status(power), 1u) << bad.why;
        EXPECT_EQ(power, 0) << bad.why;
        EXPECT_EQ(device->get_single_param(mirel_row("gain", 0), value), 1u) << bad.why;
        EXPECT_EQ(value, param_value{uint32_t{99}}) << bad.why;
    }
    change_amplifier([](auto &a) { a.calibration_started = "1 0 x 0"; });
    int done = 5;
    EXPECT_EQ(device->is_ptg2_calibration_done(0x100, done), 1u);
    change_amplifier([](auto &a) { a.calibration_started = "1 0 0"; });
    EXPECT_EQ(device->is_ptg2_calibration_done(0x100, done), 1u);
    EXPECT_EQ(done, 5);
}

TEST_F(MirelDeviceTest, CachingAnswersRepeatedQueriesOnly) {
    auto device = make_device();
    int muted = 0;
    device->enable_caching();
    ASSERT_EQ(device->get_mute(0, muted), 0u);
    ASSERT_EQ(device->get_mute(0, muted), 0u);
    EXPECT_EQ(sent_commands().size(), 1u);
    EXPECT_EQ(muted, 0);

    // A setting always goes out, and the next query asks again.
    peer.clear_received();
    ASSERT_EQ(device->set_mute(0, 1), 0u);
    ASSERT_EQ(device->set_mute(0, 1), 0u);
    ASSERT_EQ(device->get_mute(0, muted), 0u);
    EXPECT_EQ(sent_commands(),
              (std::vector<std::string>{"Dev.Pwr.Mute=1 1", "Dev.Pwr.Mute=1 1", "Dev.Pwr.Mute?1"}));
    EXPECT_EQ(muted, 1);

    // Off again: every query is sent.
    device->disable_caching();
    peer.clear_received();
    ASSERT_EQ(device->get_mute(0, muted), 0u);
    ASSERT_EQ(device->get_mute(0, muted), 0u);
    EXPECT_EQ(sent_commands().size(), 2u);
    EXPECT_TRUE(log.contains("OK: 1"));
}

// Every query logs its reply, whether the amplifier or the cache answered it.
TEST_F(MirelDeviceTest, CachedRepliesAreLoggedAsSentOnesAre) {
    auto device = make_device();
    change_amplifier([](auto &a) {
        a.text_replies["Dev.Pwr.Mute?2"] = "1";
        a.text_replies["Dev.Pwr.Attenuation?2"] = "-6.5";
        a.text_replies["Dev.Vigiltone.Factor?2"] = "0.25 0.75";
    });
    const auto logged = [&](const std::string &line) {
        const std::string text = log.text();
        size_t n = 0;
        for (size_t at = text.find("] " + line + "\n"); at != std::string::npos;
             at = text.find("] " + line + "\n", at + 1))
            ++n;
        return n;
    };
    device->enable_caching();
    int muted = 0;
    std::vector<float> floats;
    std::vector<std::string> texts;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(device->get_mute(1, muted), 0u);
        ASSERT_EQ(device->query_floats("Dev.Pwr.Attenuation?2", floats), 0u);
        ASSERT_EQ(device->query_strings("Dev.Vigiltone.Factor?2", texts), 0u);
    }
    EXPECT_EQ(sent_commands(), (std::vector<std::string>{"Dev.Pwr.Mute?2", "Dev.Pwr.Attenuation?2",
                                                         "Dev.Vigiltone.Factor?2"}));
    EXPECT_EQ(logged("OK: 1"), 2u);
    EXPECT_EQ(logged("OK: -6.5"), 2u);
    EXPECT_EQ(logged("OK: 0.25 0.75"), 2u);
}

TEST_F(MirelDeviceTest, TwoDevicesKeepTheirOwnCaches) {
    peer.add(tovo_test::typical_amplifier(7, 8));
    peer.with_amplifier(7, 8, [](auto &a) { a.text_replies["Dev.Pwr.Mute?1"] = "1"; });
    auto first = make_device();
    mirel_device second{{7, 8, 5}};
    first->enable_caching();
    second.enable_caching();
    int a = -1, b = -1;
    ASSERT_EQ(first->get_mute(0, a), 0u);
    ASSERT_EQ(second.get_mute(0, b), 0u);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
}

TEST_F(MirelDeviceTest, UnansweredExchangesMakeTheDeviceOffline) {
    auto device = make_device();
    change_amplifier([](auto &a) { a.behaviour.fault = ReplyFault::silent; });
    std::vector<int> status;
    for (uint32_t streak = 1; streak <= 3; ++streak) {
        EXPECT_EQ(device->get_monitor_params(status), 13u);
        EXPECT_TRUE(log.contains("timed out streak: " + std::to_string(streak)));
        EXPECT_EQ(device->is_offline(), streak == 3);
    }
    EXPECT_FALSE(device->is_connected());
    EXPECT_TRUE(status.empty());

    change_amplifier([](auto &a) { a.behaviour.fault = ReplyFault::none; });
    EXPECT_EQ(device->get_monitor_params(status), 0u);
    EXPECT_EQ(device->timeout_streak.load(), 0u);
    EXPECT_TRUE(device->is_connected());
}

// An exchange that got no descriptor did not ask the amplifier: it counts as
// unanswered (the amplifier shows offline), but with the budget's reason, so
// that its rows tell the computer's limit from a dead amplifier. The first
// exchange that goes out again clears it.
TEST_F(MirelDeviceTest, AnExchangeWithoutADescriptorIsNotAskedAndSaysWhy) {
    auto device = make_device();
    descriptor_budget &budget = descriptor_budget::process();
    // One place: a monitor read and its flags read take it in turn.
    budget.size(1, 1, "test limit", "this computer's open-file limit (9)");
    struct unlimited_at_end {
        ~unlimited_at_end() {
            descriptor_budget::process().size(static_cast<std::size_t>(-1),
                                              static_cast<std::size_t>(-1), "");
        }
    } restore;
    descriptor_budget::place held = budget.take(std::chrono::milliseconds(0));
    ASSERT_TRUE(held);

    const std::string why = "not connected: this computer's open-file limit (9)";
    std::vector<int> status;
    EXPECT_EQ(device->get_monitor_params(status), 13u);
    EXPECT_EQ(device->unasked_reason(), why);
    std::string name;
    EXPECT_EQ(device->get_name(name), 13u);
    EXPECT_EQ(device->unasked_reason(), why);
    EXPECT_EQ(device->unanswered_exchanges.load(), 2u);
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(log.text().find("timed out"), std::string::npos) << log.text();

    held.give_back();
    EXPECT_EQ(device->get_monitor_params(status), 0u);
    EXPECT_EQ(device->unasked_reason(), "");
}

TEST_F(MirelDeviceTest, SilentAmplifierLeavesNoTableAndHoldsBackRebuilds) {
    change_amplifier([](auto &a) { a.behaviour.fault = ReplyFault::silent; });
    mirel_device device{tovo_test::amplifier_id};
    EXPECT_EQ(device.timeout_streak.load(), 2u); // the model query and the failed build
    EXPECT_FALSE(device.params_valid.load());
    EXPECT_EQ(device.dico_version_value.load(), 0.0f);
    EXPECT_FALSE(device.ptg2_support.load());

    std::vector<param_descriptor> rows = {mirel_row("mute", 0)};
    EXPECT_EQ(device.get_param_list(0, rows), 0xFFFFFFFFu);
    EXPECT_EQ(device.timeout_streak.load(), 4u);
    EXPECT_EQ(rows.size(), 1u);
    // Offline now: no new attempt within 15 s.
    peer.clear_received();
    EXPECT_EQ(device.get_param_list(0, rows), 0xFFFFFFFFu);
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(MirelDeviceTest, ConcurrentListRequestsBuildTheTableOnce) {
    change_amplifier([](auto &a) { a.unanswered.insert("Dev.ModelName?"); });
    mirel_device device{tovo_test::amplifier_id};
    ASSERT_FALSE(device.params_valid.load());
    change_amplifier([](auto &a) {
        a.unanswered.clear();
        a.behaviour.delay_ms = 50; // every caller is waiting before the build ends
    });
    peer.clear_received();
    std::vector<std::thread> callers;
    std::vector<size_t> sizes(8, 0);
    for (size_t i = 0; i < sizes.size(); ++i)
        callers.emplace_back([&, i] {
            std::vector<param_descriptor> rows;
            if (device.get_param_list(0, rows) == 0)
                sizes[i] = rows.size();
        });
    for (auto &t : callers)
        t.join();
    for (size_t size : sizes)
        EXPECT_EQ(size, 143u);
    size_t model_queries = 0;
    for (const auto &text : sent_commands())
        model_queries += text == "Dev.ModelName?";
    EXPECT_EQ(model_queries, 1u);
}

TEST_F(MirelDeviceTest, ParameterBlockOutcomes) {
    auto device = make_device();
    change_amplifier([](auto &a) { a.blocks[6] = {10, 11, 12, 13, 14, 15, 16, 17}; });
    std::vector<uint32_t> words;
    ASSERT_EQ(device->get_params({6, 2, 4}, words), 0u);
    EXPECT_EQ(words, (std::vector<uint32_t>{12, 13, 14}));

    // "Parameter accepted" delivers the words and passes its code on.
    change_amplifier([](auto &a) { a.param_return_code = 6; });
    words.clear();
    EXPECT_EQ(device->get_params({6, 0, 1}, words), 6u);
    EXPECT_EQ(words, (std::vector<uint32_t>{10, 11}));

    change_amplifier([](auto &a) { a.param_return_code = 8; });
    testing::internal::CaptureStdout();
    words = {99};
    EXPECT_EQ(device->get_params({6, 0, 1}, words), 8u);
    EXPECT_EQ(device->put_params({6, 0, 0}, {3}), 8u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Parameter rejectedParameter rejected");
    EXPECT_EQ(words, std::vector<uint32_t>{99});

    change_amplifier([](auto &a) {
        a.param_return_code = 0;
        a.behaviour.fault = ReplyFault::r36_fault_packet;
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(device->get_params({6, 0, 1}, words), 1u);
    EXPECT_EQ(device->put_params({6, 0, 0}, {3}), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Parse failed.\nParse failed.\n");

    // A reply for another block or word answers another transaction and is
    // not used. A read must bring the words asked for; a write reply carries
    // no values, so the count it names is not checked.
    struct reply_case {
        const char *what;
        ReplyFault fault;
        uint32_t read_code;
        uint32_t write_code;
    };
    const reply_case replies[] = {
        {"another word", ReplyFault::other_index, 1, 1},
        {"another block", ReplyFault::other_type, 1, 1},
        {"one word fewer", ReplyFault::short_count, 1, 0},
        {"write reply naming count 0", ReplyFault::uncounted_write, 0, 0},
    };
    for (const reply_case &c : replies) {
        change_amplifier([&](auto &a) { a.behaviour.fault = c.fault; });
        words = {99};
        EXPECT_EQ(device->get_params({6, 1, 3}, words), c.read_code) << c.what;
        if (c.read_code != 0) {
            EXPECT_EQ(words, std::vector<uint32_t>{99}) << c.what;
        }
        EXPECT_EQ(device->put_params({6, 1, 2}, {4, 5}), c.write_code) << c.what;
    }
    change_amplifier([](auto &a) { a.behaviour.fault = ReplyFault::none; });
    // Blocks a packet cannot carry, and a word count that is not the block's.
    peer.clear_received();
    EXPECT_EQ(device->get_params({4, 0, 58}, words), 1u);
    EXPECT_EQ(device->put_params({6, 0, 2}, {1, 2}), 1u);
    EXPECT_EQ(r36_requests(), 0u);
}

TEST_F(MirelDeviceTest, WritesReachTheBlock) {
    auto device = make_device();
    ASSERT_EQ(device->put_params({6, 1, 2}, {1, 0x12345678}), 0u);
    std::vector<uint32_t> words;
    ASSERT_EQ(device->get_params({6, 1, 2}, words), 0u);
    EXPECT_EQ(words, (std::vector<uint32_t>{1, 0x12345678}));
}

TEST_F(MirelDeviceTest, MonitorReadGivesTwentySevenValues) {
    auto device = make_device();
    change_amplifier([](auto &a) {
        a.binary_replies["Dev.MD.FullBin?3"] = tovo_test::little_endian_word(0x00002001);
    });
    std::vector<int> status;
    ASSERT_EQ(device->get_monitor_params(status), 0u);
    std::vector<int> expected(26, 0);
    expected.push_back(1); // the dirty flag
    EXPECT_EQ(status, expected);
    EXPECT_TRUE(log.contains("get_monitor_params..."));
    EXPECT_TRUE(log.contains("hbx_param_bin: Dev.MD.FullBin?3"));
}

// A monitor response is taken when it carries the fifteen monitor words the
// status is computed from; the rest of the packet is not read, so its length
// beyond them does not matter.
TEST_F(MirelDeviceTest, MonitorReplyMustCarryTheMonitorWords) {
    auto device = make_device();
    change_amplifier([](auto &a) {
        a.monitor_words = {};
        a.monitor_words[0] = 2;           // bit 0 clear, "PSU FAULT"
        a.monitor_words[14] = 0xFFFFFFFF; // the last word; no rule reads it
    });
    // Frame level 2 "PSU FAULT"; every aspect level 3 with no reason; not dirty.
    std::vector<int> read(2 + 24, 3);
    read[0] = 2;
    read[1] = 17;
    for (int c = 0; c < 4; ++c)
        read[3 + 6 * c] = read[5 + 6 * c] = read[7 + 6 * c] = 0;
    read.push_back(0);
    struct monitor_case {
        const char *what;
        ReplyFault fault;
        int32_t ack_code;
        int words;
        uint32_t code;
    };
    const monitor_case cases[] = {
        {"acknowledged, no packet", ReplyFault::ack_code, -2, 61, 1},
        {"a fault packet", ReplyFault::r36_fault_packet, 0, 61, 1},
        {"monitor word 14 missing", ReplyFault::none, 0, 15, 1},
        {"header and fifteen monitor words", ReplyFault::none, 0, 16, 0},
        {"a whole packet", ReplyFault::none, 0, 61, 0},
    };
    for (const monitor_case &c : cases) {
        device->timeout_streak.store(2);
        change_amplifier([&](auto &a) {
            a.behaviour.fault = c.fault;
            a.behaviour.ack_code = c.ack_code;
            a.behaviour.monitor_response_words = c.words;
        });
        std::vector<int> status;
        EXPECT_EQ(device->get_monitor_params(status), c.code) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(status, read) << c.what;
            EXPECT_EQ(device->timeout_streak.load(), 0u) << c.what;
        } else {
            EXPECT_TRUE(status.empty()) << c.what;
            EXPECT_EQ(device->timeout_streak.load(), 2u) << c.what; // not reset
        }
    }
}

TEST_F(MirelDeviceTest, UnansweredFlagsReadEndsTheMonitorRead) {
    auto device = make_device();
    change_amplifier([](auto &a) { a.unanswered.insert("Dev.MD.FullBin?3"); });
    std::vector<int> status;
    EXPECT_EQ(device->get_monitor_params(status), 13u);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(device->timeout_streak.load(), 0u); // the flags read is not counted
}

TEST_F(MirelDeviceTest, SelectedFlagComesFromTheFlagsWord) {
    auto device = make_device();
    bool selected = false;
    ASSERT_TRUE(device->get_is_selected(selected));
    EXPECT_FALSE(selected);
    change_amplifier([](auto &a) {
        a.binary_replies["Dev.MD.FullBin?3"] = tovo_test::little_endian_word(0x00004001);
    });
    ASSERT_TRUE(device->get_is_selected(selected));
    EXPECT_TRUE(selected);
    change_amplifier([](auto &a) { a.unanswered.insert("Dev.MD.FullBin?3"); });
    EXPECT_FALSE(device->get_is_selected(selected));
    EXPECT_TRUE(selected);
}

TEST_F(MirelDeviceTest, DictionaryVersionAndItsFlags) {
    auto device = make_device();
    struct version_case {
        std::string reply;
        float version;
        bool flags;
    };
    const version_case cases[] = {
        {"5.9", 5.9f, false}, {"6", 6.0f, true},    {" 7.25 build 3", 7.25f, true},
        {"v7", 0.0f, false},  {"1e1", 10.0f, true}, {"nan", 0.0f, false},
    };
    for (const version_case &c : cases) {
        change_amplifier([&](auto &a) { a.text_replies["Amp.Version.SWFID?"] = c.reply; });
        EXPECT_FLOAT_EQ(device->dico_version(), c.version) << c.reply;
        EXPECT_EQ(device->ptg2_sequential_support.load(), c.flags) << c.reply;
        EXPECT_EQ(device->t2_cable_resistance_support.load(), c.flags) << c.reply;
    }
}

TEST_F(MirelDeviceTest, DictionaryVersionFallsBackToTheVersionWord) {
    auto device = make_device();
    change_amplifier([](auto &a) { a.unanswered.insert("Amp.Version.SWFID?"); });
    EXPECT_EQ(device->refresh_dico_version(), 0u);
    EXPECT_FLOAT_EQ(device->dico_version_value.load(), 7.0f);
    // The read: type 0, index 4, count 1.
    const auto reads = peer.received_of_type(702);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(std::vector<uint8_t>(reads[0].bytes.begin() + 28, reads[0].bytes.begin() + 40),
              (std::vector<uint8_t>{0xd5, 0x03, 0x00, 0x10, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00,
                                    0x00, 0x00}));

    change_amplifier([](auto &a) { a.behaviour.fault = ReplyFault::r36_fault_packet; });
    testing::internal::CaptureStdout();
    EXPECT_EQ(device->refresh_dico_version(), 1u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(device->dico_version_value.load(), 0.0f);
    EXPECT_FALSE(device->ptg2_sequential_support.load());
}

TEST_F(MirelDeviceTest, OldFirmwareRefusesEveryWriteUnsent) {
    auto device = make_device();
    device->set_old_fw_detected(true);
    const std::function<uint32_t()> writes[] = {
        [&] { return device->set_mute(0, 1); },
        [&] { return device->set_power(0); },
        [&] { return device->set_name("x"); },
        [&] { return device->soft_reset(); },
        [&] {
            return device->put_params({6, 0, 0}, {3});
        },
        [&] { return device->put_single_param(mirel_row("mute", 0), "1"); },
        [&] {
            return device->set_channel_names({"a.b", "a.b", "c.d", "c.d"});
        },
        [&] { return device->set_ptg2_ref_impedances(0, 1, 1); },
        [&] { return device->set_ptg2_signal(0, 1, 2, 1, 1); },
        [&] { return device->set_ptg2_factors(0, 1, 1); },
        [&] { return device->set_ptg2_signal_all(1, 2, 1, 1); },
        [&] { return device->start_ptg2_calibration(0x100); },
        [&] { return device->enable_ptg2(5, 0, 1); },
    };
    for (const auto &write : writes)
        EXPECT_EQ(write(), 1u);
    EXPECT_TRUE(peer.received().empty());
    int muted = 5;
    EXPECT_EQ(device->get_mute(0, muted), 0u);
    device->set_old_fw_detected(false);
    EXPECT_EQ(device->set_mute(0, 1), 0u);
}

TEST_F(MirelDeviceTest, NamesThatCannotTravelAreRefused) {
    auto device = make_device();
    const std::string refused[] = {
        std::string(125, 'n'), // longer than the command field
        std::string(110, 'n'), // fits alone, not with "Dev.FrameLabel="
        "Stage\nLeft",         std::string("Stage\0Left", 10), "Stage\rLeft",
    };
    for (const std::string &name : refused)
        EXPECT_EQ(device->set_name(name), 1u);
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(device->set_name(std::string(109, 'n')), 0u);
}

// Nothing can be asked without an interface, and what is not asked is not
// answered: every exchange counts as one left unanswered.
TEST_F(MirelDeviceTest, NoInterfaceCountsAsUnansweredAndSendsNothing) {
    auto device = make_device();
    // Without its veth pair the namespace holds only loopback.
    ASSERT_EQ(
        std::system("ip link del tovo0 2>/dev/null || /usr/sbin/ip link del tovo0 2>/dev/null "
                    "|| /sbin/ip link del tovo0"),
        0);
    set_network_interface("");
    ASSERT_EQ(select_network_interface(), "");
    int value = 0;
    bool flag = false;
    std::string text;
    std::vector<int> status;
    std::vector<uint32_t> words;
    std::vector<std::string> names;
    param_value single;
    const std::function<uint32_t()> operations[] = {
        [&] { return device->get_mute(0, value); },
        [&] { return device->set_mute(0, 1); },
        [&] { return device->get_name(text); },
        [&] { return device->get_monitor_params(status); },
        [&] {
            return device->get_params({6, 0, 0}, words);
        },
        [&] {
            return device->put_params({6, 0, 0}, {1});
        },
        [&] { return device->get_single_param(mirel_row("mute", 0), single); },
        [&] { return device->get_routed_names(names); },
        [&] { return device->refresh_dico_version(); },
    };
    for (const auto &operation : operations) {
        const uint32_t unanswered = device->unanswered_exchanges.load();
        EXPECT_EQ(operation(), status_no_reply);
        EXPECT_GT(device->unanswered_exchanges.load(), unanswered);
    }
    EXPECT_TRUE(device->is_offline());
    EXPECT_FALSE(device->get_is_selected(flag));
    EXPECT_TRUE(status.empty());
    EXPECT_TRUE(peer.received().empty());
}

// The selected address gone from the host: no socket can be made on it, so
// nothing is asked, and the exchange ends at once rather than waiting out
// retries no reply could reach.
TEST_F(MirelDeviceTest, ASelectedAddressTheHostNoLongerHasCountsAsUnansweredAtOnce) {
    auto device = make_device();
    set_network_interface("198.51.100.77");
    std::vector<int> status;
    const uint32_t unanswered = device->unanswered_exchanges.load();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(device->get_monitor_params(status), status_no_reply);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(device->unanswered_exchanges.load(), unanswered + 1);
    // Four attempts would take a second.
    EXPECT_LT(took, std::chrono::milliseconds(600) * tovo_test::sanitizer_slowdown);
    EXPECT_TRUE(peer.received().empty());
    EXPECT_NE(log.text().find("EthPort: no socket on \"198.51.100.77\""), std::string::npos);
}

} // namespace

namespace {

using namespace orv::amp;
using namespace std::chrono_literals;
using tovo_test::MirelDeviceTest;
using tovo_test::ReplyFault;

TEST_F(MirelDeviceTest, StageWaitsEndWhenTheAmplifierSaysSo) {
    auto device = make_device();
    change_amplifier([](auto &a) { a.stage_ms = 200; });
    // Timed from before the command, so the stage's 200 ms are all inside
    // however long the machine takes to send it.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(device->put_params(stage_command_block, {3}), 0u);
    EXPECT_EQ(wait_for_stage_end(*device, 50ms, 5000ms), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    change_amplifier([](auto &a) { a.calibration_ms = 200; });
    ASSERT_EQ(device->start_ptg2_calibration(0x111), 0u);
    int done = 0;
    EXPECT_EQ(wait_for_ptg2_calibration(*device, 0x111, done, 50ms, 5000ms), 0u);
    EXPECT_EQ(done, 0x111);
}

TEST_F(MirelDeviceTest, StageWaitsGiveUpWhenTheAmplifierNeverFinishes) {
    auto device = make_device();
    change_amplifier([](auto &a) {
        a.stage_ms = -1;
        a.calibration_ms = -1;
    });
    ASSERT_EQ(device->put_params(stage_command_block, {2}), 0u);
    EXPECT_EQ(wait_for_stage_end(*device, 50ms, 300ms), 13u);
    EXPECT_TRUE(log.contains("Measurement stage did not finish within 300 ms"));
    ASSERT_EQ(device->start_ptg2_calibration(0x100), 0u);
    int done = -1;
    EXPECT_EQ(wait_for_ptg2_calibration(*device, 0x100, done, 50ms, 300ms), 13u);
    EXPECT_EQ(done, 0);
    // A failing read ends the wait with its code.
    change_amplifier([](auto &a) { a.behaviour.fault = ReplyFault::silent; });
    EXPECT_EQ(wait_for_stage_end(*device, 50ms, 300ms), 13u);
    EXPECT_EQ(stage_poll_limit, 120000ms);
}

} // namespace
