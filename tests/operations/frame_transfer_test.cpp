// Writing frames to an amplifier: which keys go out in which order, what
// comes back to the tables, and how failures end the write.
#include "operations/frame_handlers.h"
#include "operations/frame_transfer.h"
#include "tests/operations/operations_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tovo_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Frame fuse_type is writable; per channel, gain and t1_factor are writable and temperature is
// read-only, the true argument below.
class frame_transfer_test : public operations_fixture {
protected:
    frame_transfer_test() {
        // frame fuse_type (rw); per channel gain (rw), temperature (ro),
        // t1_factor (rw, a pilot-tone key)
        device->all_params_list.push_back(descriptor("fuse_type", 0, -1));
        for (const char *key : {"gain", "temperature", "t1_factor"})
            for (const auto &d : channel_descriptors(key, std::string(key) == "temperature"))
                device->all_params_list.push_back(d);
    }

    // put_single_param plus its space is 17 characters, so substr(17) leaves only "key/channel
    // value".
    std::vector<std::string> writes() const {
        std::vector<std::string> result;
        for (const std::string &call : device->calls())
            if (call.rfind("put_single_param", 0) == 0)
                result.push_back(call.substr(17));
        return result;
    }
};

// Writes follow table order: the frame key, then each channel key across all channels; read-only
// temperature is never written, and the channel lacking a key is skipped.
TEST_F(frame_transfer_test, put_frame_writes_the_writable_parameters_in_table_order) {
    const int frame = add_frame({{"fuse_type", "2"}, {"name", "Stage left"}},
                                {{"gain", "-3"}, {"temperature", "40"}, {"t1_factor", "1.5"}});
    // channel 2 lacks gain and t1_factor
    orv::model third = service.get_generic_model("channels").get(13);
    third.erase("gain");
    third.erase("t1_factor");
    service.get_generic_model("channels").replace(third);

    EXPECT_EQ(orv::put_frame(device, frame_request(frame, "put"), service), 0u);

    EXPECT_THAT(writes(), ElementsAre("fuse_type/-1 2", "gain/0 -3", "gain/1 -3", "gain/3 -3",
                                      "t1_factor/0 1.5", "t1_factor/1 1.5", "t1_factor/3 1.5"));
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("writing frame data to amp"));
    const std::string warning =
        "Warning: Parameter gain missing from data model. Should add default value?";
    // Equal first and last positions mean the warning appears at most once; the next check makes
    // sure it appears at all.
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << "one warning only";
    EXPECT_NE(text.find(warning), std::string::npos);
    EXPECT_THAT(text, Not(HasSubstr("Parameter t1_factor missing")));
    // The stored frame name goes out through one set_name; set_channel_names is not called in this
    // case.
    EXPECT_EQ(device->count("set_name Stage left"), 1u);
    EXPECT_EQ(device->count("set_channel_names"), 0u);

    // Only what the write changed goes back, frame first: rows copied before
    // a long write must not overwrite edits made meanwhile.
    const std::vector<queued_row> queued = take_queued();
    // Frame first, then the four channels, each carrying only id and synced so that edits made
    // during the write stay intact.
    ASSERT_EQ(queued.size(), 5u);
    EXPECT_EQ(queued[0].table, "frames");
    EXPECT_EQ(queued[0].row.id, frame);
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].row.size(), 2u) << "id and synced only";
        EXPECT_TRUE(queued[i].row.equals("synced", "true"));
        if (i > 0) {
            EXPECT_EQ(queued[i].table, "channels");
            EXPECT_EQ(queued[i].row.id, 10 + static_cast<int>(i));
        }
    }
}

TEST_F(frame_transfer_test, channel_names_are_cut_at_runs_of_blanks) {
    // Channel names are checked on the mirel family, which receives them as separate bracketed
    // labels.
    device->frame_type = "mirel";
    // Doubled blanks inside and blanks at either end still give exactly four names.
    for (const char *names : {"A B C D", "A  B C   D", " A B C D  "}) {
        SCOPED_TRACE(names);
        const int frame = add_frame({{"channel_names", names}});
        device->clear_calls();
        EXPECT_EQ(orv::put_frame(device, frame_request(frame, "put"), service), 0u);
        EXPECT_THAT(device->calls(), Contains("set_channel_names [A] [B] [C] [D]"));
        // Drained so the next pass checks only its own rows.
        take_queued();
    }
}

// A frame name or channel names the amplifier refuses fail the write: the
// rows are not marked synced. A family that keeps no channel names
// (Tesira answers "unsupported") is no refusal.
TEST_F(frame_transfer_test, a_refused_name_or_label_fails_the_write_unsynced) {
    // A refused frame name or channel names gives 1, an unanswered name passes its 13 through, and
    // a Tesira frame's channel names never fail the write.
    const struct {
        const char *name;
        const char *family;
        std::uint32_t name_code;
        std::uint32_t names_code;
        std::uint32_t result;
    } cases[] = {
        {"frame name refused", "mirel", 1, 0, 1},
        {"channel names refused", "mirel", 0, 1, 1},
        {"frame name unanswered", "mirel", 13, 0, 13},
        {"names accepted", "mirel", 0, 0, 0},
        {"no channel names on a Tesira amplifier", "tesira", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int frame =
            add_frame({{"name", "Stage"}, {"channel_names", "A.1 A.2 B.1 B.2"}}, {{"gain", "-3"}});
        device->frame_type = c.family;
        device->set_name_code = c.name_code;
        device->set_channel_names_code = c.names_code;
        device->clear_calls();
        EXPECT_EQ(orv::put_frame(device, frame_request(frame, "put"), service), c.result);
        const std::vector<queued_row> queued = take_queued();
        if (c.result == 0) {
            EXPECT_EQ(queued.size(), 5u);
            EXPECT_FALSE(writes().empty());
        } else {
            // On failure no row is marked synced, and no parameter write follows the refused name
            // or labels.
            EXPECT_TRUE(queued.empty()) << "no row marked synced";
            EXPECT_TRUE(writes().empty()) << "nothing written after the refusal";
        }
    }
}

// The page's mute text goes into the log escaped and capped: it can neither
// forge a log line nor flood the log.
TEST_F(frame_transfer_test, the_mute_log_line_escapes_the_pages_text) {
    const int frame = add_frame();
    orv::model request = frame_request(frame, "set_mute");
    // Embeds a newline followed by text shaped like a log line prefix, followed by 3000 bytes of
    // filler.
    const std::string forged = "1\n[2026-01-01T00:00:00] forged line";
    const std::string text = forged + std::string(3000, 'x');
    request.set("mute", text);
    orv::handle_set_mute(request, service);
    // Checked by position, so that a failure does not print the whole flood.
    const std::string logged = log.text();
    // The newline is logged as the two characters backslash and n, so the following text stays on
    // the mute line.
    EXPECT_NE(logged.find("mute channel 1\\n[2026-01-01T00:00:00] forged line"), std::string::npos);
    EXPECT_EQ(logged.find(forged), std::string::npos) << "a forged line";
    // The capped entry ends with the full input length in bytes.
    EXPECT_NE(logged.find("... (" + std::to_string(text.size()) + " bytes)"), std::string::npos);
    EXPECT_EQ(logged.find(std::string(3000, 'x')), std::string::npos) << "not capped";
}

TEST_F(frame_transfer_test, a_frame_without_four_channel_ids_is_refused_untouched) {
    // Each list has the wrong count, a non-number or no ids; the write is refused with 1 before
    // any device call.
    for (const char *channels : {"11 12 13", "11 12 13 14 15", "11 x 13 14", ""}) {
        SCOPED_TRACE(channels);
        const int frame = add_frame({{"name", "n"}});
        orv::model row = service.get_generic_model("frames").get(frame);
        row.set("channels", channels);
        service.get_generic_model("frames").replace(row);
        device->clear_calls();

        EXPECT_EQ(orv::put_frame(device, frame_request(frame, "put"), service), 1u);
        EXPECT_TRUE(device->calls().empty());
        EXPECT_TRUE(take_queued().empty());
    }
}

TEST_F(frame_transfer_test, a_failing_write_ends_the_frame_write_unsynced) {
    const int frame = add_frame({{"fuse_type", "2"}}, {{"gain", "-3"}});
    // put_codes counts put calls from 1, so the third write, gain/1, answers 13; it is still
    // recorded, and no later write is made.
    device->put_codes[3] = 13;

    EXPECT_EQ(orv::put_frame(device, frame_request(frame, "put"), service), 13u);
    EXPECT_EQ(writes().size(), 3u);
    EXPECT_THAT(log.text(), HasSubstr("ERR:13"));
    EXPECT_TRUE(take_queued().empty());
}

TEST_F(frame_transfer_test, a_value_the_device_cannot_convert_fails_the_write_with_code_1) {
    // The device rejects this text on conversion, which ends the write with code 1.
    const int frame = add_frame({{"fuse_type", device->unconvertible_text}});
    EXPECT_EQ(orv::put_frame(device, frame_request(frame, "put"), service), 1u);
    EXPECT_THAT(log.text(), HasSubstr("ERR:1"));
    EXPECT_TRUE(take_queued().empty());
    // the device is free again
    EXPECT_TRUE(device->device_mutex.try_lock());
    device->device_mutex.unlock();
}

// Each case spoils one request key; set_channel_mute rejects all with 1, while write_diffs rejects
// the frame and channel cases but accepts a bad mute, which it does not parse.
TEST_F(frame_transfer_test, request_input_that_does_not_parse_fails_with_code_1) {
    const int frame = add_frame();
    struct bad_case {
        const char *what;
        const char *key;
        const char *text; // nullptr: the attribute is removed
    };
    for (const bad_case &c :
         {bad_case{"frame id text", "frame_id", "abc"},
          bad_case{"no frame id", "frame_id", nullptr}, bad_case{"unknown frame", "frame_id", "77"},
          bad_case{"channel id text", "channel_id", "x"}, bad_case{"mute text", "mute", "on"}}) {
        SCOPED_TRACE(c.what);
        orv::model request = frame_request(frame, "set_mute");
        request.set("channel_id", "12");
        request.set("mute", "1");
        if (c.text)
            request.set(c.key, c.text);
        else
            request.erase(c.key);
        EXPECT_EQ(orv::set_channel_mute(device, request, service), 1u);
        EXPECT_EQ(orv::write_diffs(device, request, service),
                  std::string(c.key) == "mute" ? 0u : 1u);
        EXPECT_EQ(device->count("set_mute"), 0u);
    }
}

TEST_F(frame_transfer_test, write_diffs_writes_the_request_keys_where_they_apply) {
    struct diff_case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> attributes;
        std::uint32_t put_code;
        std::uint32_t result;
        std::vector<std::string> writes;
        const char *logged;
    };
    // Keys go to every channel that has them unless channel_id narrows them to one; read-only and
    // unknown keys are skipped, a failing write returns its code, and a channel outside the frame
    // is refused with 1.
    const std::vector<diff_case> cases = {
        {"every channel that has the key",
         {{"gain", "-6"}},
         0,
         0,
         {"gain/0 -6", "gain/1 -6", "gain/2 -6", "gain/3 -6"},
         "\"gain\": \"-6\""},
        {"one channel", {{"gain", "-6"}, {"channel_id", "12"}}, 0, 0, {"gain/1 -6"}, nullptr},
        {"read-only and unknown keys",
         {{"temperature", "9"}, {"colour", "red"}},
         0,
         0,
         {},
         nullptr},
        {"only request keys", {}, 0, 0, {}, "writing diffs to amp: \n{\n}"},
        {"a failing write", {{"fuse_type", "3"}}, 8, 8, {"fuse_type/-1 3"}, "fuse_type ERR:8\n"},
        {"a foreign channel", {{"gain", "-6"}, {"channel_id", "99"}}, 0, 1, {}, nullptr},
    };
    const int frame = add_frame();
    for (const diff_case &c : cases) {
        SCOPED_TRACE(c.what);
        device->clear_calls();
        device->put_codes.clear();
        // Only the first put answers the case's code; all later puts succeed.
        device->put_codes[1] = c.put_code;
        log_capture capture;
        orv::model request = frame_request(frame, "put_diffs");
        // With channels removed and no case keys added, the logged diff is an empty object, as the
        // only request keys case checks.
        request.erase("channels");
        for (const auto &[key, text] : c.attributes)
            request.set(key, text);

        EXPECT_EQ(orv::write_diffs(device, request, service), c.result);
        std::vector<std::string> made;
        for (const std::string &call : device->calls())
            if (call.rfind("put_single_param", 0) == 0)
                made.push_back(call.substr(17));
        EXPECT_EQ(made, c.writes);
        if (c.logged) {
            EXPECT_THAT(capture.text(), HasSubstr(c.logged));
        }
        // A refusal with code 1 comes before the diff is logged.
        if (c.result == 1) {
            EXPECT_THAT(capture.text(), Not(HasSubstr("writing diffs")));
        }
        // write_diffs queues no rows in any case.
        EXPECT_TRUE(take_queued().empty());
    }
}

// Channel 12 sits at position 1 of the frame, so the device gets set_mute with position 1 and
// value 1; id 21 is not in the frame and gives 1.
TEST_F(frame_transfer_test, set_channel_mute_mutes_the_channel_at_the_ids_position) {
    const int frame = add_frame();
    orv::model request = frame_request(frame, "set_mute");
    request.set("channel_id", "12");
    request.set("mute", "1");
    EXPECT_EQ(orv::set_channel_mute(device, request, service), 0u);
    EXPECT_THAT(device->calls(), ElementsAre("set_mute 1 1"));

    request.set("channel_id", "21");
    EXPECT_EQ(orv::set_channel_mute(device, request, service), 1u);
    EXPECT_TRUE(take_queued().empty());
}

// Every write waits for the device: a write of a Mirel multi-value command
// reads the values first, so two writes that interleave could undo each other.
TEST_F(frame_transfer_test, every_write_waits_while_another_operation_holds_the_device) {
    // Each of the three operations is started on a thread while the test holds the device mutex.
    const int frame = add_frame({{"fuse_type", "1"}});
    using operation = std::uint32_t (*)(const std::shared_ptr<orv::amp::device> &,
                                        const orv::model &, orv::api &);
    for (const operation op : {operation(orv::put_frame), operation(orv::write_diffs),
                               operation(orv::set_channel_mute)}) {
        orv::model request = frame_request(frame, "put_diffs");
        // The request carries the keys every operation needs, so one request serves all three.
        request.set("fuse_type", "1");
        request.set("channel_id", "11");
        request.set("mute", "0");
        device->clear_calls();
        std::atomic<bool> finished{false};
        // Locked before the thread starts, so the operation cannot reach the device first.
        device->device_mutex.lock();
        std::thread writer([&] {
            op(device, request, service);
            finished = true;
        });
        // After 50 ms with the mutex held, no device call and no finish may be seen; once it is
        // unlocked, the operation proceeds and reaches the device.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(device->calls().empty());
        EXPECT_FALSE(finished);
        device->device_mutex.unlock();
        writer.join();
        EXPECT_FALSE(device->calls().empty());
        // Drained so rows from one operation do not leak into the next pass.
        take_queued();
    }
}

} // namespace
} // namespace tovo_test
