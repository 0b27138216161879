// Monitor passes: how the channels' status sums up on the frame, what a pass
// writes (and when it writes nothing), the offline throttle and the firmware
// check.
#include "operations/frame_reading.h"
#include "operations/monitoring.h"
#include "operations/status_aggregation.h"
#include "tests/operations/operations_fixture.h"

#include <gmock/gmock.h>

#include <functional>
#include <future>
#include <thread>

namespace tovo_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(status_aggregation_test, each_aspect_keeps_its_most_telling_channel) {
    struct aggregation_case {
        std::vector<std::int64_t> levels;
        std::vector<std::string> reasons;
        orv::status_reason amp_or_signal;
        orv::status_reason load;
    };
    const std::vector<aggregation_case> cases = {
        {{0, 3, 0, 0}, {"", "", "", ""}, {3, ""}, {0, ""}},
        {{0, 3, 3, 3}, {"A", "B", "C", "D"}, {3, "B"}, {0, "A"}},
        {{3, 3, 3, 3}, {"A", "B", "C", "D"}, {3, "A"}, {3, ""}},
        {{2, 1, 2, 0}, {"A", "B", "C", ""}, {2, "C"}, {2, "C"}},
        {{1, 1, 0, 0}, {"A", "B", "", ""}, {1, "A"}, {1, "A"}},
        {{0, 0, 0, 0}, {"", "", "", "X"}, {0, "X"}, {0, ""}},
        {{3, 1, 3, 1}, {"A", "B", "C", "D"}, {1, "B"}, {1, "B"}},
        {{0, 1, 0, 0}, {"A", "B", "C", "D"}, {1, "B"}, {1, "B"}},
    };
    for (const aggregation_case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.levels));
        EXPECT_EQ(orv::aggregate_status_reason(c.levels, c.reasons), c.amp_or_signal);
        EXPECT_EQ(orv::aggregate_load_status_reason(c.levels, c.reasons), c.load);
    }
}

TEST(status_aggregation_test, live_keys_are_those_a_pass_refreshes) {
    for (const char *key : {"mon_frame_status", "temperature", "mute", "power_status", "name",
                            "t1_read_impedance", "channel_names"}) {
        EXPECT_FALSE(orv::is_non_live_param(false, key)) << key;
        EXPECT_FALSE(orv::is_non_live_param(true, key)) << key;
    }
    for (const char *key : {"attenuation", "gain", "threshold", "profile"}) {
        EXPECT_FALSE(orv::is_non_live_param(true, key)) << key;
        EXPECT_TRUE(orv::is_non_live_param(false, key)) << key;
    }
    for (const char *key : {"fuse_type", "sensitivity", "t1_frequency", "synced"})
        EXPECT_TRUE(orv::is_non_live_param(true, key)) << key;
}

class monitoring_test : public operations_fixture {
protected:
    monitoring_test() {
        frame_id = add_frame({{"fuse_type", "1"}}, {{"temperature", "40.000000"}});
        device->monitor_values.assign(27, 0);
        device->live_params_list = orv_live_params();
        device->all_params_list = device->live_params_list;
        device->all_params_list.push_back(descriptor("fuse_type", 0, -1));
        for (int c = 0; c < 4; ++c)
            device->values["temperature/" + std::to_string(c)] = 40.0f;
        device->values["fuse_type/-1"] = std::uint32_t{1};
    }

    static std::vector<orv::amp::param_descriptor> orv_live_params() {
        return channel_descriptors("temperature", true);
    }

    std::uint32_t pass() {
        return orv::fetch_monitor_data(device, frame_request(frame_id, "get_monitor"), service);
    }
    // A pass whose rows are applied to the tables, as the transactor would.
    std::uint32_t applied_pass() {
        const std::uint32_t code = pass();
        apply_queued();
        return code;
    }
    orv::model frame() { return service.get_generic_model("frames").get(frame_id); }
    orv::model channel(int c) { return service.get_generic_model("channels").get(11 + c); }

    int frame_id = 0;
};

TEST_F(monitoring_test, a_pass_writes_levels_reasons_and_their_aggregates) {
    device->monitor_values[4] = 2;  // channel 0 load level
    device->monitor_values[5] = 22; // channel 0 load reason
    device->monitor_values[1] = 35; // frame reason
    ASSERT_EQ(applied_pass(), 0u);
    EXPECT_EQ(channel(0).get_string("mon_load_reason"), "NO LOAD");
    EXPECT_EQ(frame().get_string("mon_chs_load_status"), "2");
    EXPECT_EQ(frame().get_string("mon_chs_load_reason"), "NO LOAD");
    EXPECT_EQ(frame().get_string("mon_chs_amp_status"), "0");
    EXPECT_EQ(frame().get_string("power_status"), "1");
    EXPECT_EQ(frame().get_string("mon_network_status"), "online");
    EXPECT_EQ(frame().get_string("mon_dirty_status"), "0");
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(channel(c).get_string("mon_network_status"), "online");
        EXPECT_EQ(channel(c).get_string("mon_frame_reason"), "MAINS GLITCH");
        EXPECT_EQ(channel(c).get_string("mute"), std::to_string(device->mutes[c]));
    }
    EXPECT_THAT(log.text(), HasSubstr("Fetching monitor data"));
    EXPECT_THAT(log.text(), HasSubstr("** Monitoring detected changes. Writing to data model **"));
}

TEST_F(monitoring_test, an_amplifier_that_cannot_tell_shows_every_level_unknown) {
    struct unknown_case {
        const char *what;
        std::uint32_t monitor_code;
        int power;
        const char *network;
        const char *power_status; // nullptr: not written
    };
    for (const unknown_case &c : {unknown_case{"powered off", 0, 0, "online", "0"},
                                  unknown_case{"no reply", 13, 1, "offline", nullptr}}) {
        SCOPED_TRACE(c.what);
        device->monitor_values[2] = 1;
        device->monitor_code = c.monitor_code;
        device->power = c.power;
        device->timeout_streak = 0;
        ASSERT_EQ(pass(), 0u);
        const std::vector<queued_row> queued = take_queued();
        ASSERT_FALSE(queued.empty());
        const orv::model &written = queued.front().row;
        EXPECT_EQ(written.get_string("mon_frame_status"), "3");
        EXPECT_EQ(written.get_string("mon_chs_amp_status"), "3");
        EXPECT_EQ(written.get_string("mon_network_status"), c.network);
        if (c.power_status) {
            EXPECT_EQ(written.get_string("power_status"), c.power_status);
        } else {
            EXPECT_FALSE(written.has("power_status"));
        }
        if (c.monitor_code != 0) {
            EXPECT_FALSE(written.has("mon_dirty_status"));
        }
    }
}

TEST_F(monitoring_test, a_quiet_amplifier_queues_nothing) {
    ASSERT_EQ(orv::get_frame(device, frame_request(frame_id, "get"), service), 0u);
    apply_queued();
    ASSERT_EQ(applied_pass(), 0u);
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(take_queued().empty());

    // The settings-changed flag alone is no change either: the full read it
    // causes finds what the last read of the frame stored.
    device->monitor_values[26] = 1;
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(take_queued().empty());
    EXPECT_GT(device->count("get_model"), 0u) << "the flag makes the pass read everything";
}

TEST_F(monitoring_test, a_changed_live_value_is_written_and_keeps_the_frame_synced) {
    ASSERT_EQ(applied_pass(), 0u);
    device->values["temperature/2"] = 45.5f;
    ASSERT_EQ(pass(), 0u);
    const std::vector<queued_row> queued = take_queued();
    ASSERT_EQ(queued.size(), 1u) << "only the channel that changed";
    EXPECT_EQ(queued[0].table, "channels");
    EXPECT_EQ(queued[0].row.id, 13);
    EXPECT_EQ(queued[0].row.get_string("temperature"), "45.500000");
    EXPECT_EQ(queued[0].row.size(), 2u);
    EXPECT_THAT(log.text(), Not(HasSubstr("non-live param")));
}

TEST_F(monitoring_test, a_setting_changed_at_the_amplifier_unsyncs_the_frame) {
    ASSERT_EQ(applied_pass(), 0u);
    device->monitor_values[26] = 1;
    device->values["fuse_type/-1"] = std::uint32_t{2};
    ASSERT_EQ(pass(), 0u);
    const std::vector<queued_row> queued = take_queued();
    ASSERT_EQ(queued.size(), 5u);
    for (const queued_row &q : queued) {
        EXPECT_TRUE(q.row.equals("synced", "false")) << q.table << " " << q.row.id;
        EXPECT_FALSE(q.row.has("fuse_type"));
    }
    EXPECT_TRUE(queued[0].row.equals("mon_dirty_status", "1"));
    EXPECT_THAT(log.text(), HasSubstr("non-live param: fuse_type"));
    EXPECT_THAT(log.text(), HasSubstr("**NOT IN SYNC**"));

    // Without the flag the full read does not happen and the setting is not
    // compared.
    apply_queued();
    device->monitor_values[26] = 0;
    device->values["fuse_type/-1"] = std::uint32_t{3};
    device->clear_calls();
    ASSERT_EQ(pass(), 0u);
    EXPECT_EQ(device->count("get_model"), 0u);
    for (const queued_row &q : take_queued())
        EXPECT_FALSE(q.row.has("synced"));
}

TEST_F(monitoring_test, an_offline_amplifier_is_tried_again_only_after_15_s) {
    device->timeout_streak = 3;
    device->last_access_ms = orv::amp::device::monotonic_ms() - 5000;
    // Found silent outside any pass (when its device was made, say): its
    // rows, which still say otherwise, are told so without asking it.
    service.devices.devices["dev-1"] = {device, "", "1"};
    ASSERT_NE(frame().get_string_or("mon_network_status", ""), "offline");
    EXPECT_EQ(pass(), 0xFFFFFFFFu);
    EXPECT_EQ(device->count("get_monitor_params"), 0u);
    apply_queued();
    EXPECT_EQ(frame().get_string("mon_network_status"), "offline");
    EXPECT_EQ(frame().get_string("mon_frame_status"), "3");
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(channel(c).get_string("mon_network_status"), "offline") << c;
    EXPECT_EQ(pass(), 0xFFFFFFFFu);
    EXPECT_EQ(device->count("get_monitor_params"), 0u);
    EXPECT_TRUE(take_queued().empty()) << "rows that say so already are left alone";

    device->last_access_ms = orv::amp::device::monotonic_ms() - 16000;
    device->monitor_code = 13;
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(device->count("get_monitor_params"), 1u);
    apply_queued();
    EXPECT_EQ(frame().get_string("mon_network_status"), "offline");
    EXPECT_FALSE(frame().has("power_status"));
    // Each further read would wait out its retries while the other frames'
    // monitoring waits for this pass: the failed monitor read is the only one.
    EXPECT_EQ(device->calls(), std::vector<std::string>{"get_monitor_params"});
    EXPECT_FALSE(frame().has("dico_version"));
    // the attempt renewed the time: the next pass waits again
    EXPECT_EQ(pass(), 0xFFFFFFFFu);
}

// An amplifier whose version read goes unanswered, as a Mirel device's
// does: the device counts the failure, the read itself answers no code.
class unanswering_device : public recording_device {
public:
    bool version_unanswered = false;
    float dico_version() override {
        if (version_unanswered)
            count_unanswered();
        return recording_device::dico_version();
    }
};

TEST_F(monitoring_test, a_pass_ends_at_the_first_read_its_amplifier_leaves_unanswered) {
    // Every further read would wait out its retries too (a second each for
    // a Mirel amplifier, 8 s for a Tesira command): the pass ends at the
    // first, the amplifier counts as offline (tried again at its offline
    // retry), and its rows show it at once, every level unknown.
    struct silence_case {
        const char *what;
        std::function<void(unanswering_device &)> arrange;
        std::vector<std::string> reads; // every read the pass makes
    };
    const silence_case cases[] = {
        {"the monitor read",
         [](unanswering_device &d) { d.monitor_code = 13; },
         {"get_monitor_params"}},
        {"the power read",
         [](unanswering_device &d) { d.power_code = 13; },
         {"get_monitor_params", "get_power_status"}},
        {"the version read",
         [](unanswering_device &d) { d.version_unanswered = true; },
         {"get_monitor_params", "get_power_status"}},
        {"the mute read",
         [](unanswering_device &d) { d.mute_code = 13; },
         {"get_monitor_params", "get_power_status", "get_power_status", "get_mute 0"}},
        {"a live parameter read",
         [](unanswering_device &d) { d.values.erase("temperature/1"); },
         {"get_monitor_params", "get_power_status", "get_power_status", "get_mute 0", "get_mute 1",
          "get_mute 2", "get_mute 3", "get_param_list 1", "get_single_param temperature/0",
          "get_single_param temperature/1"}},
    };
    for (const silence_case &c : cases) {
        SCOPED_TRACE(c.what);
        auto silent = std::make_shared<unanswering_device>();
        silent->monitor_values.assign(27, 0);
        silent->live_params_list = orv_live_params();
        for (int ch = 0; ch < 4; ++ch)
            silent->values["temperature/" + std::to_string(ch)] = 40.0f;
        silent->version = 6.5f; // old firmware: not flagged on an amplifier that cannot say
        c.arrange(*silent);
        ASSERT_EQ(orv::fetch_monitor_data(silent, frame_request(frame_id, "get_monitor"), service),
                  0u);

        std::vector<std::string> reads;
        for (const std::string &call : silent->calls())
            if (call != "enable_caching" && call != "disable_caching")
                reads.push_back(call);
        EXPECT_EQ(reads, c.reads);
        EXPECT_TRUE(silent->is_offline());
        EXPECT_FALSE(silent->is_old_fw_detected());
        apply_queued();
        EXPECT_EQ(frame().get_string("mon_network_status"), "offline");
        EXPECT_EQ(frame().get_string("mon_frame_status"), "3");
        EXPECT_EQ(frame().get_string("mon_frame_reason"), "");
        for (const char *aspect :
             {"mon_chs_amp_status", "mon_chs_load_status", "mon_chs_signal_status"})
            EXPECT_EQ(frame().get_string(aspect), "3") << aspect;
        for (int ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(channel(ch).get_string("mon_network_status"), "offline") << ch;
            EXPECT_EQ(channel(ch).get_string("mon_amp_status"), "3") << ch;
            EXPECT_EQ(channel(ch).get_string("mon_load_reason"), "") << ch;
            EXPECT_EQ(channel(ch).get_string("mon_frame_status"), "3") << ch;
        }
        // The stored rows start online again for the next case.
        ASSERT_EQ(applied_pass(), 0u);
        ASSERT_EQ(frame().get_string("mon_network_status"), "online");
    }
}

TEST_F(monitoring_test, an_amplifier_that_goes_offline_during_a_pass_is_read_no_further) {
    // The monitor read still answers; the power read is the third failure
    // in a row.
    device->timeout_streak = 2;
    device->power_code = 13;
    device->on_call = [this] {
        if (device->count("get_power_status") > 0)
            device->timeout_streak = 3;
    };
    device->version = 6.5f;
    device->minimum_version = 7.0f;
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(device->count("get_mute"), 0u);
    EXPECT_EQ(device->count("get_single_param"), 0u);
    EXPECT_FALSE(device->is_old_fw_detected());
}

// An amplifier that has just gone silent: every exchange waits out its
// retries and counts once more towards offline, the version reads of the
// capability check included.
class silent_amplifier : public recording_device {
public:
    silent_amplifier() {
        monitor_code = 13;
        power_code = 13;
    }
    std::uint32_t get_power_status(int &value) override {
        count_unanswered();
        return recording_device::get_power_status(value);
    }
    float dico_version() override {
        count_unanswered();
        return 0.0f;
    }
};

TEST_F(monitoring_test, an_amplifier_shows_offline_in_the_pass_that_finds_it_and_online_again) {
    ASSERT_EQ(applied_pass(), 0u);
    ASSERT_EQ(frame().get_string("mon_network_status"), "online");

    // Its first pass after it went silent is the one that makes it offline
    // (monitor read, power read, version read: three unanswered in a row).
    const auto silent = std::make_shared<silent_amplifier>();
    ASSERT_EQ(orv::fetch_monitor_data(silent, frame_request(frame_id, "get_monitor"), service), 0u);
    ASSERT_TRUE(silent->is_offline());
    apply_queued();
    EXPECT_EQ(frame().get_string("mon_network_status"), "offline");
    EXPECT_EQ(frame().get_string("mon_frame_status"), "3");
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(channel(c).get_string("mon_network_status"), "offline") << c;

    // The first pass that reads it again (its retry) shows it online.
    device->timeout_streak = 3;
    device->last_access_ms = orv::amp::device::monotonic_ms() - 16000;
    ASSERT_EQ(applied_pass(), 0u);
    EXPECT_FALSE(device->is_offline());
    EXPECT_EQ(frame().get_string("mon_network_status"), "online");
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(channel(c).get_string("mon_network_status"), "online") << c;
}

// Reads the amplifier answers but that fail (an error reply, a reply that does
// not parse or convert, an empty one): each leaves what the tables hold, never
// a default in its place. Three passes in a row that fail show the amplifier
// offline, every level unknown, and the first pass that reads everything
// shows it online again.
TEST_F(monitoring_test, a_failed_read_writes_nothing_and_three_in_a_row_show_offline) {
    struct failed_read_case {
        const char *what;
        std::function<void(recording_device &)> fail;
        std::function<void(recording_device &)> mend;
        int channel; // the row of the kept value: -1 the frame
        std::vector<const char *> keys;
    };
    const failed_read_case cases[] = {
        {"the monitor read",
         [](recording_device &d) { d.monitor_code = 1; },
         [](recording_device &d) { d.monitor_code = 0; },
         -1,
         {"mon_dirty_status"}},
        {"an empty monitor read",
         [](recording_device &d) { d.monitor_values.clear(); },
         [](recording_device &d) { d.monitor_values.assign(27, 0); },
         -1,
         {"mon_dirty_status"}},
        {"the power read",
         [](recording_device &d) { d.power_code = 8; },
         [](recording_device &d) { d.power_code = 0; },
         -1,
         {"power_status"}},
        {"the version read",
         [](recording_device &d) { d.version = 0.0f; },
         [](recording_device &d) { d.version = 7.0f; },
         -1,
         {"dico_version", "ptg2_sequential_support"}},
        {"the table build",
         [](recording_device &d) {
             d.params_valid = false;
             d.param_list_code = orv::amp::status_unsupported;
         },
         [](recording_device &d) {
             d.params_valid = true;
             d.param_list_code = 0;
         },
         -1,
         {"ptg2_support"}},
        {"the mute read",
         [](recording_device &d) { d.mute_code = 1; },
         [](recording_device &d) { d.mute_code = 0; },
         0,
         {"mute"}},
        {"a live parameter read",
         [](recording_device &d) { d.value_codes["temperature/1"] = 1; },
         [](recording_device &d) { d.value_codes.clear(); },
         1,
         {"temperature"}},
    };
    const std::vector<std::pair<std::string, std::string>> imported_frame = {
        {"power_status", "1"},
        {"dico_version", "7.200000"},
        {"ptg2_support", "true"},
        {"ptg2_sequential_support", "true"},
        {"mon_dirty_status", "0"}};
    const std::vector<std::pair<std::string, std::string>> imported_channel = {
        {"mute", "1"}, {"temperature", "36.000000"}};
    const auto store_imported = [&] {
        orv::model f(frame_id);
        for (const auto &[key, value] : imported_frame)
            f.set(key, value);
        service.get_generic_model("frames").update(f);
        for (int c = 0; c < 4; ++c) {
            orv::model ch(11 + c);
            for (const auto &[key, value] : imported_channel)
                ch.set(key, value);
            service.get_generic_model("channels").update(ch);
        }
    };
    for (const failed_read_case &c : cases) {
        SCOPED_TRACE(c.what);
        store_imported();
        auto amplifier = std::make_shared<recording_device>();
        amplifier->monitor_values.assign(27, 0);
        amplifier->live_params_list = orv_live_params();
        for (int ch = 0; ch < 4; ++ch)
            amplifier->values["temperature/" + std::to_string(ch)] = 40.0f;
        c.fail(*amplifier);
        const auto stored = [&](const char *key) {
            return (c.channel < 0 ? frame() : channel(c.channel)).get_string_or(key, "<none>");
        };
        const auto expect_kept = [&] {
            for (const char *key : c.keys) {
                const auto &imported = c.channel < 0 ? imported_frame : imported_channel;
                const auto value = std::find_if(imported.begin(), imported.end(),
                                                [&](const auto &kv) { return kv.first == key; });
                ASSERT_NE(value, imported.end()) << key;
                EXPECT_EQ(stored(key), value->second) << key;
            }
        };
        const auto run_pass = [&] {
            EXPECT_EQ(
                orv::fetch_monitor_data(amplifier, frame_request(frame_id, "get_monitor"), service),
                0u);
            apply_queued();
        };
        for (int n = 1; n <= 2; ++n) {
            SCOPED_TRACE("failed pass " + std::to_string(n));
            run_pass();
            expect_kept();
            EXPECT_EQ(frame().get_string("mon_network_status"), "online");
            EXPECT_FALSE(amplifier->is_offline());
        }
        run_pass();
        expect_kept();
        EXPECT_EQ(frame().get_string("mon_network_status"), "offline") << "after three failed";
        EXPECT_EQ(frame().get_string("mon_frame_status"), "3");
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_EQ(channel(ch).get_string("mon_network_status"), "offline") << ch;
        EXPECT_TRUE(amplifier->is_offline());

        // It answers properly again: its retry reads it all and shows it online.
        c.mend(*amplifier);
        amplifier->last_access_ms = orv::amp::device::monotonic_ms() - 16000;
        run_pass();
        EXPECT_EQ(frame().get_string("mon_network_status"), "online");
        EXPECT_FALSE(amplifier->is_offline());
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_EQ(channel(ch).get_string("mon_network_status"), "online") << ch;
    }
}

// An amplifier the computer could not ask (no descriptor for its socket)
// until `asked` is set: its exchanges end 13 without having gone out.
class unasked_amplifier : public recording_device {
public:
    static constexpr const char *reason = "not connected: this computer's open-file limit (99)";
    bool asked = false;
    std::uint32_t get_monitor_params(std::vector<int> &out) override {
        if (asked) {
            note_asked();
            return recording_device::get_monitor_params(out);
        }
        record("get_monitor_params");
        last_access_ms = monotonic_ms();
        count_unasked(reason);
        return 13;
    }
};

// Not asked is not silent: the rows say why (the frame's reason, on the frame
// and every channel), the log calls no amplifier silent, whichever request
// found it; and once it is asked and answers, the reason goes.
TEST_F(monitoring_test, an_amplifier_not_asked_shows_why_until_it_answers) {
    const auto amplifier = std::make_shared<unasked_amplifier>();
    service.devices.devices["dev-1"] = {amplifier, "", "1"};
    amplifier->monitor_values.assign(27, 0);
    amplifier->live_params_list = orv_live_params();
    for (int c = 0; c < 4; ++c)
        amplifier->values["temperature/" + std::to_string(c)] = 40.0f;
    const auto expect_rows = [&](const char *network, const std::string &reason) {
        EXPECT_EQ(frame().get_string("mon_network_status"), network);
        EXPECT_EQ(frame().get_string("mon_frame_reason"), reason);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(channel(c).get_string("mon_network_status"), network) << c;
            EXPECT_EQ(channel(c).get_string("mon_frame_reason"), reason) << c;
        }
    };

    // Found by a monitor pass.
    ASSERT_EQ(orv::fetch_monitor_data(amplifier, frame_request(frame_id, "get_monitor"), service),
              0u);
    apply_queued();
    EXPECT_TRUE(amplifier->is_offline());
    expect_rows("offline", unasked_amplifier::reason);
    EXPECT_EQ(frame().get_string("mon_frame_status"), "3");

    // Found by another request (a read of the frame), with rows that said
    // "online" meanwhile (a pass of a live object registered for the frame):
    // the same, and no line calls it silent.
    service.devices.devices["dev-1"] = {device, "", "1"};
    ASSERT_EQ(applied_pass(), 0u);
    service.devices.devices["dev-1"] = {amplifier, "", "1"};
    expect_rows("online", "");
    amplifier->timeout_streak = 0;
    const std::uint32_t code =
        orv::run_showing_silence(amplifier, frame_request(frame_id, "get"), service, [&] {
            std::vector<int> status;
            return amplifier->get_monitor_params(status);
        });
    EXPECT_EQ(code, 13u);
    apply_queued();
    expect_rows("offline", unasked_amplifier::reason);
    EXPECT_THAT(log.text(), Not(HasSubstr("does not answer")));

    // Asked at its retry, and answering.
    amplifier->asked = true;
    amplifier->last_access_ms = orv::amp::device::monotonic_ms() - 16000;
    ASSERT_EQ(orv::fetch_monitor_data(amplifier, frame_request(frame_id, "get_monitor"), service),
              0u);
    apply_queued();
    EXPECT_EQ(amplifier->unasked_reason(), "");
    expect_rows("online", "");
}

TEST_F(monitoring_test, a_pass_leaves_out_an_amplifier_another_operation_holds) {
    ASSERT_EQ(applied_pass(), 0u);
    device->clear_calls();
    device->monitor_values[4] = 2; // a change a pass would write
    std::promise<void> held;
    std::promise<void> release;
    std::thread calibration([&] {
        std::lock_guard lock(device->device_mutex);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto skipped = std::async(std::launch::async, [this] { return pass(); });
    // A pass that waits for the operation would wait as long as it runs (a
    // calibration: over a minute); 10 s is ample on a loaded machine.
    const bool returned = skipped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    calibration.join();
    EXPECT_TRUE(returned) << "the pass waited for the operation that holds the amplifier";
    EXPECT_EQ(skipped.get(), 0u);
    if (returned) {
        EXPECT_TRUE(device->calls().empty());
        EXPECT_TRUE(take_queued().empty()) << "its rows stay as they are";
    }

    // Once the operation is over, the next pass reads it again.
    take_queued();
    ASSERT_EQ(applied_pass(), 0u);
    EXPECT_EQ(channel(0).get_string("mon_load_status"), "2");
}

TEST_F(monitoring_test, old_firmware_is_flagged_and_announced_once) {
    device->minimum_version = 7.0f;
    struct firmware_step {
        float version;
        bool flagged;
        std::size_t announcements;
    };
    for (const firmware_step &step :
         {firmware_step{6.5f, true, 1}, firmware_step{6.5f, true, 0}, firmware_step{0.0f, true, 0},
          firmware_step{7.0f, false, 0}, firmware_step{6.5f, true, 1}}) {
        SCOPED_TRACE(step.version);
        device->version = step.version;
        ASSERT_EQ(applied_pass(), 0u);
        EXPECT_EQ(device->is_old_fw_detected(), step.flagged);
        const std::vector<std::string> messages = take_messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "old_fw_detected"),
                  static_cast<long>(step.announcements));
    }
}

TEST_F(monitoring_test, old_firmware_is_not_flagged_on_an_amplifier_that_cannot_say) {
    device->version = 6.5f;
    for (const auto &arrange : std::vector<std::function<void(recording_device &)>>{
             [](recording_device &d) { d.wants_login = true; },
             [](recording_device &d) { d.power_code = 13; },
         }) {
        arrange(*device);
        ASSERT_EQ(pass(), 0u);
        EXPECT_FALSE(device->is_old_fw_detected());
        EXPECT_TRUE(take_messages().empty());
        device->wants_login = false;
        device->power_code = 0;
    }
}

TEST_F(monitoring_test, a_frame_gone_or_rebound_during_the_pass_gets_nothing) {
    struct gone_case {
        const char *what;
        std::function<void(orv::api &)> change;
        const char *logged;
    };
    const std::vector<gone_case> cases = {
        {"frame erased", [](orv::api &s) { s.get_generic_model("frames").erase(1); },
         "model not found for monitor request (likely cause: monitor requests scheduled for "
         "existing frames before a new/open project request was processed, after processing it "
         "the frames/channels are gone, or associated frame"},
        {"channel erased", [](orv::api &s) { s.get_generic_model("channels").erase(13); },
         "model not found for monitor request"},
        {"dissociated",
         [](orv::api &s) {
             orv::model f = s.get_generic_model("frames").get(1);
             f.set("device_id", "");
             s.get_generic_model("frames").replace(f);
         },
         "nothing written"},
    };
    for (const gone_case &c : cases) {
        SCOPED_TRACE(c.what);
        orv::api &s = service;
        const orv::model request = frame_request(frame_id, "get_monitor");
        // the change lands while the amplifier is being read
        device->on_call = [&, done = false]() mutable {
            if (!done) {
                done = true;
                c.change(s);
            }
        };
        log_capture capture;
        EXPECT_EQ(orv::fetch_monitor_data(device, request, service), 1u);
        EXPECT_THAT(capture.text(), HasSubstr(c.logged));
        EXPECT_TRUE(take_queued().empty());
        device->on_call = nullptr;
        // the next case starts from a fresh frame 1
        service.get_generic_model("frames").clear();
        service.get_generic_model("channels").clear();
        frame_id = add_frame({{"fuse_type", "1"}}, {{"temperature", "40.000000"}});
    }
}

TEST_F(monitoring_test, a_frame_that_is_not_four_channels_is_not_monitored) {
    orv::model request = frame_request(frame_id, "get_monitor");
    request.set("channels", "11 12");
    EXPECT_EQ(orv::fetch_monitor_data(device, request, service), 1u);
    EXPECT_TRUE(device->calls().empty());
}

} // namespace
} // namespace tovo_test
