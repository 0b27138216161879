// Reading a frame from its amplifier into fresh rows, and comparing rows read
// with the stored ones.
#include "operations/change_detection.h"
#include "operations/frame_reading.h"
#include "tests/operations/operations_fixture.h"

#include <gmock/gmock.h>

namespace tovo_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Arranges a device whose parameter list holds a frame-level fuse_type and one sensitivity entry
// per channel, so each test can read a full four-channel frame without further setup.
class frame_reading_test : public operations_fixture {
protected:
    frame_reading_test() {
        // Channel -1 marks a frame-level parameter, matching the value key "fuse_type/-1" stored
        // below.
        device->all_params_list = {descriptor("fuse_type", 0, -1)};
        for (const auto &d : channel_descriptors("sensitivity"))
            device->all_params_list.push_back(d);
        // This stored value comes back as the frame row's fuse_type "2" in the first test.
        device->values["fuse_type/-1"] = std::uint32_t{2};
        for (int c = 0; c < 4; ++c)
            device->values["sensitivity/" + std::to_string(c)] = 0.5f;
        // Exactly four names are needed; with one popped, the read fails with code 1 and queues
        // nothing.
        device->channel_names = {"L", "R", "Sub", "Fill"};
        // Zeroed monitor values back the mon_ keys that a powered read adds to the frame, such as
        // mon_frame_status "0".
        device->monitor_values.assign(27, 0);
    }

    // Reads frame 1 and answers what was queued for it.
    std::uint32_t read(std::vector<queued_row> &queued) {
        // The queue is drained right after the call, so each test sees only the rows this one read
        // produced.
        const std::uint32_t code = orv::get_frame(device, frame_request(1, "get"), service);
        queued = take_queued();
        return code;
    }
};

// The stored row carries a stale name and a bridged key; the queued frame row is built from the
// device, so neither survives into it.
TEST_F(frame_reading_test, a_read_queues_the_frame_then_its_channels_all_synced) {
    add_frame({{"name", "old"}, {"bridged", "x"}});
    std::vector<queued_row> queued;
    ASSERT_EQ(read(queued), 0u);
    // One frame row followed by one row per channel: 1 + 4 = 5.
    ASSERT_EQ(queued.size(), 5u);
    const orv::model &frame = queued[0].row;
    EXPECT_EQ(queued[0].table, "frames");
    EXPECT_EQ(frame.get_string("name"), "amp one");
    EXPECT_EQ(frame.get_string("channel_names"), "L R Sub Fill");
    EXPECT_EQ(frame.get_string("model"), "5");
    EXPECT_EQ(frame.get_string("model_name"), "VX-P T/Ta");
    EXPECT_EQ(frame.get_string("frame_type"), "tesira");
    EXPECT_EQ(frame.get_string("power_status"), "1");
    EXPECT_EQ(frame.get_string("dico_version"), "7.000000");
    EXPECT_EQ(frame.get_string("min_req_dico_version"), "7.000000");
    EXPECT_EQ(frame.get_string("ptg2_support"), "false");
    EXPECT_EQ(frame.get_string("fuse_type"), "2");
    EXPECT_EQ(frame.get_string("synced"), "true");
    EXPECT_EQ(frame.get_string("mon_frame_status"), "0");
    // A device without bridging reports none of it.
    EXPECT_FALSE(frame.has("bridged"));
    for (int c = 0; c < 4; ++c) {
        const orv::model &channel = queued[static_cast<std::size_t>(c) + 1].row;
        EXPECT_EQ(queued[static_cast<std::size_t>(c) + 1].table, "channels");
        // Channel rows take the ids the frame lists, in order, here 11 to 14 for positions 0 to 3.
        EXPECT_EQ(channel.id, 11 + c);
        EXPECT_EQ(channel.get_string("name"), device->channel_names[static_cast<std::size_t>(c)]);
        EXPECT_EQ(channel.get_string("frame_name"), "amp one");
        EXPECT_EQ(channel.get_string("mute"), std::to_string(device->mutes[c]));
        EXPECT_EQ(channel.get_string("sensitivity"), "0.500000");
        EXPECT_EQ(channel.get_string("model"), "5");
        EXPECT_EQ(channel.get_string("synced"), "true");
        EXPECT_FALSE(channel.has("controls_bridge"));
        EXPECT_FALSE(channel.has("routing"));
    }
    // The parameters are read with the cache on, and only then.
    const std::vector<std::string> calls = device->calls();
    // Only the first enable and the first disable are located; every parameter read must fall
    // strictly between them.
    const auto on = std::find(calls.begin(), calls.end(), "enable_caching");
    const auto off = std::find(calls.begin(), calls.end(), "disable_caching");
    ASSERT_NE(on, calls.end());
    ASSERT_NE(off, calls.end());
    for (auto call = calls.begin(); call != calls.end(); ++call) {
        // rfind with position 0 is a prefix test, so this matches every get_single_param call
        // whatever its key.
        if (call->rfind("get_single_param", 0) == 0) {
            EXPECT_TRUE(call > on && call < off) << *call;
        }
    }
}

// Each essential read that fails ends the whole read with that read's code, and no row, frame or
// channel, is queued.
TEST_F(frame_reading_test, a_failing_essential_read_queues_nothing) {
    struct failing_read {
        const char *what;
        std::function<void(recording_device &)> arrange;
        std::uint32_t code;
    };
    // Most cases pass the device's own code through; the short name list is caught by the reader
    // itself and gives 1.
    const std::vector<failing_read> cases = {
        {"name not connected", [](recording_device &d) { d.name_code = 3; }, 3},
        {"channel names", [](recording_device &d) { d.channel_names_code = 13; }, 13},
        {"three channel names", [](recording_device &d) { d.channel_names.pop_back(); }, 1},
        {"model", [](recording_device &d) { d.model_read_code = 13; }, 13},
        {"power", [](recording_device &d) { d.power_code = 8; }, 8},
        {"parameter list", [](recording_device &d) { d.param_list_code = 0xFFFFFFFF; }, 0xFFFFFFFF},
    };
    add_frame();
    for (const failing_read &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh device per case keeps one case's broken read from leaking into the next; read()
        // uses this member.
        device = std::make_shared<recording_device>();
        device->all_params_list = {descriptor("fuse_type", 0, -1)};
        device->channel_names = {"a", "b", "c", "d"};
        // Only after the minimal setup is the case's single fault applied.
        c.arrange(*device);
        std::vector<queued_row> queued;
        EXPECT_EQ(read(queued), c.code);
        EXPECT_TRUE(queued.empty());
    }
}

// An amplifier lost during the parameters, half-way or at the last one: what
// was read is not its state, so the read fails (a sync then reports the frame
// disconnected) and nothing is queued.
TEST_F(frame_reading_test, an_amplifier_lost_during_the_parameters_fails_the_read) {
    // after names the recorded call past which the link is lost; lose decides how it is lost.
    struct loss {
        const char *name;
        const char *after;
        std::function<void(recording_device &)> lose;
    };
    const std::vector<loss> cases{
        {"counts as offline half-way", "get_single_param sensitivity/1",
         [](recording_device &d) { d.set_offline(); }},
        {"link lost half-way", "get_single_param sensitivity/1",
         [](recording_device &d) { d.connected = false; }},
        {"link lost at the last parameter", "get_single_param sensitivity/3",
         [](recording_device &d) { d.connected = false; }},
    };
    add_frame();
    for (const loss &c : cases) {
        SCOPED_TRACE(c.name);
        device = std::make_shared<recording_device>();
        device->all_params_list = channel_descriptors("sensitivity");
        for (int n = 0; n < 4; ++n)
            device->values["sensitivity/" + std::to_string(n)] = 0.5f;
        device->channel_names = {"a", "b", "c", "d"};
        device->monitor_values.assign(27, 0);
        // Runs after each recorded call; c is captured by reference, which is valid because read()
        // finishes inside this loop pass.
        device->on_call = [this, &c] {
            if (device->calls().back() == c.after)
                c.lose(*device);
        };
        std::vector<queued_row> queued;
        // Both kinds of loss, at either point, end in code 13.
        EXPECT_EQ(read(queued), 13u);
        EXPECT_TRUE(queued.empty());
        // Only a loss half-way leaves later parameters unread, so only then can the read be shown
        // to stop.
        if (std::string(c.after) == "get_single_param sensitivity/1") {
            EXPECT_EQ(device->count("get_single_param sensitivity/2"), 0u)
                << "no read after the loss";
        }
        EXPECT_TRUE(log.contains("stopped answering during the parameter read"));
    }
}

// Non-essential reads that fail only drop their own key from the affected row; the read as a whole
// still succeeds.
TEST_F(frame_reading_test, reads_that_fail_leave_only_their_keys_out) {
    add_frame();
    // queued[3] is channel 2, whose sensitivity read now fails while the others succeed.
    device->values.erase("sensitivity/2"); // answers 13
    device->mute_code = 13;
    // Channel 0 is bridged but channel 2's bridge read fails, so the frame row ends up with no
    // bridged key at all, and channel 2's row has none either.
    device->bridged = {1, 0, 0, 0};
    device->bridge_fail_channel = 2;
    // With power off, no monitor parameters are requested and no mon_ key appears on any row.
    device->power = 0; // no monitor status either
    std::vector<queued_row> queued;
    ASSERT_EQ(read(queued), 0u);
    ASSERT_EQ(queued.size(), 5u);
    EXPECT_FALSE(queued[3].row.has("sensitivity"));
    EXPECT_TRUE(queued[2].row.has("sensitivity"));
    EXPECT_FALSE(queued[1].row.has("mute"));
    EXPECT_EQ(queued[1].row.get_string("bridged"), "true");
    EXPECT_EQ(queued[2].row.get_string("bridged"), "false");
    EXPECT_FALSE(queued[3].row.has("bridged"));
    EXPECT_FALSE(queued[0].row.has("bridged"));
    for (const queued_row &q : queued)
        for (const auto &[key, text] : q.row.attributes())
            EXPECT_NE(key.rfind("mon_", 0), 0u) << key;
    EXPECT_EQ(device->count("get_monitor_params"), 0u);
}

// Only channel 1 reports bridging, yet the frame is bridged; controls_bridge is true on the first
// channel row and false on the second.
TEST_F(frame_reading_test, bridging_of_any_channel_bridges_the_frame) {
    add_frame();
    device->bridged = {0, 1, 0, 0};
    std::vector<queued_row> queued;
    ASSERT_EQ(read(queued), 0u);
    EXPECT_EQ(queued[0].row.get_string("bridged"), "true");
    EXPECT_EQ(queued[1].row.get_string("controls_bridge"), "true");
    EXPECT_EQ(queued[2].row.get_string("controls_bridge"), "false");
}

TEST_F(frame_reading_test, a_frame_that_is_not_four_channels_is_not_read) {
    add_frame();
    // Three ids, five ids, a non-number and an empty list are all refused with code 1 before any
    // device call.
    for (const char *channels : {"11 12 13", "11 12 13 14 15", "11 x", ""}) {
        SCOPED_TRACE(channels);
        orv::model request = frame_request(1, "get");
        request.set("channels", channels);
        device->clear_calls();
        EXPECT_EQ(orv::get_frame(device, request, service), 1u);
        EXPECT_TRUE(device->calls().empty());
        EXPECT_TRUE(take_queued().empty());
    }
}

// The request is built while the frame is bound; clearing its device_id before the read makes the
// read return 1 and queue nothing.
TEST_F(frame_reading_test, what_was_read_for_a_frame_rebound_meanwhile_is_dropped) {
    add_frame();
    const orv::model request = frame_request(1, "get");
    orv::model frame = service.get_generic_model("frames").get(1);
    frame.set("device_id", "");
    service.get_generic_model("frames").replace(frame);
    EXPECT_EQ(orv::get_frame(device, request, service), 1u);
    EXPECT_TRUE(take_queued().empty());
}

TEST(change_detection_test, values_differ_beyond_their_keys_tolerance) {
    struct change_case {
        const char *key;
        const char *read;
        const char *stored;
        bool differs;
    };
    for (const change_case &c : {
             change_case{"attenuation", "-3.100000", "-3.000000", false},
             change_case{"attenuation", "-3.200000", "-3.000000", true},
             change_case{"threshold", "1.040000", "1.000000", false},
             change_case{"threshold", "1.060000", "1.000000", true},
             change_case{"t1_factor", "1.410400", "1.410000", false},
             change_case{"t1_factor", "1.410600", "1.410000", true},
             change_case{"gain", "1.004", "1.000", false},
             change_case{"gain", "1.006", "1.000", true},
             change_case{"name", "a", "b", true},
         }) {
        SCOPED_TRACE(std::string(c.key) + " " + c.read + " " + c.stored);
        log_capture capture;
        orv::model read(1), stored(1), diff;
        read.set(c.key, c.read);
        stored.set(c.key, c.stored);
        EXPECT_EQ(orv::has_changes_differ({read}, {stored}, diff), c.differs);
        if (c.differs) {
            // The diff row records the stored value, not the one read, and the log names the key
            // with the value read first, then the stored one.
            EXPECT_EQ(diff.get_string(c.key), c.stored);
            EXPECT_THAT(capture.text(), HasSubstr(std::string("DIFF: ") + c.key + " (" + c.read +
                                                  ", " + c.stored + ")"));
            EXPECT_THAT(capture.text(), HasSubstr("**DETECTED DIFF"));
        } else {
            EXPECT_EQ(diff.size(), 0u);
            EXPECT_THAT(capture.text(), Not(HasSubstr("DIFF")));
        }
    }
}

// A key the stored row lacks counts as a change but logs no DIFF line and adds nothing to the
// diff; row lists of unequal length are also a change.
TEST(change_detection_test, a_key_the_stored_row_lacks_or_a_missing_row_is_a_change) {
    log_capture capture;
    orv::model read(1), stored(1), diff;
    read.set("temperature", "40");
    EXPECT_TRUE(orv::has_changes_differ({read}, {stored}, diff));
    EXPECT_THAT(capture.text(), Not(HasSubstr("DIFF:")));
    EXPECT_FALSE(diff.has("temperature"));

    EXPECT_TRUE(orv::has_changes_differ({stored, stored}, {stored}, diff));
}

// Both row pairs write into one diff row, so the second pair's stored gain "6" replaces the first
// pair's "5".
TEST(change_detection_test, rows_share_one_diff_row_and_the_last_difference_stays) {
    orv::model a1(11), a2(12), b1(11), b2(12), diff;
    a1.set("gain", "1");
    b1.set("gain", "5");
    a2.set("gain", "2");
    b2.set("gain", "6");
    EXPECT_TRUE(orv::has_changes_differ({a1, a2}, {b1, b2}, diff));
    EXPECT_EQ(diff.get_string("gain"), "6");
}

} // namespace
} // namespace tovo_test
