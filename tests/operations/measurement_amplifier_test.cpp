// Sweeps, calibrations, the tones switch and front-panel selection with a
// real Mirel device against the simulated amplifier, in the test's own
// network namespace: what reaches the amplifier's store and what is handed
// to the transactor.
#include "backend/request_handlers.h"
#include "backend/service/request_dispatcher.h"
#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "operations/impedance_sweep.h"
#include "operations/pilot_tone_calibration.h"
#include "tests/driver/simulated_amplifier.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/network_namespace.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The two ids differ only in their first word; in the registry each is named by its two words in
// lowercase hex, joined by a colon, as in "0000002a:0000001f", which is first_id.
constexpr MirelDeviceId first_id{0x0000002A, 0x0000001F, 5};
constexpr MirelDeviceId second_id{0x0000002B, 0x0000001F, 5};
// A single bit; the front-panel tests write 1 | selected_flag into the FullBin reply, so it is
// this bit, not the low word, that marks an amplifier as selected.
constexpr std::uint32_t selected_flag = 1u << orv::amp::mirel_selected_flag_bit;

// Reinterprets the float's bits without conversion, so a block word can be compared exactly with
// what the device wrote or will read: bits(1.5f) is the word expected for a cable resistance of
// 1.5.
std::uint32_t bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

// Splits on any whitespace; a sweep row keeps its points as one text of numbers, so the vector's
// size is the count of points, and an empty text gives none.
std::vector<std::string> words_of(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Each test gets one simulated amplifier at first_id, filled with a known sweep and DC readings,
// plus an unregistered Mirel device for it and a frame whose cable resistance is 1.5.
class MeasurementAmplifier : public tovo_test::operations_fixture {
protected:
    MeasurementAmplifier() {
        service.add_generic_model("impedance_sweeps");
        orv::amp::set_network_interface(tovo_test::host_side_address);
        tovo_test::SimulatedAmplifier amplifier =
            tovo_test::typical_amplifier(first_id.word0, first_id.word1);
        // Channel 3 (position 2): point i has real part i and imaginary part 2i.
        std::vector<std::uint32_t> &block4 = amplifier.blocks[4];
        // The highest word written below is 2280 + 147 = 2427, so 2724 words cover it.
        block4.resize(2724);
        // 148 points, reals from 2132 and imaginaries from 2280: point 3 holds 3 and 6, whose
        // magnitude hypot(3, 6) = 6.708204 is what the sweep test expects.
        for (std::size_t i = 0; i < 148; ++i) {
            block4[2132 + i] = bits(static_cast<float>(i));
            block4[2280 + i] = bits(static_cast<float>(2 * i));
        }
        // Words 1536 to 1539 hold 4.25, 5.25, 6.25 and 7.25; a sweep of channel 3 (position 2)
        // reads 6.25, the dc_resistance the sweep test expects.
        for (int c = 0; c < 4; ++c)
            block4[1536 + c] = bits(4.25f + c);
        // Each measuring stage finishes after 100 ms; a test that sets -1 makes the stages never
        // finish.
        amplifier.stage_ms = 100;
        peer.add(amplifier);
        // Made, not registered: the sweep and calibration tests hand it in directly, and
        // bind_frame_to_amplifier or a test itself puts it into service.devices.
        amp = std::make_shared<orv::amp::mirel_device>(first_id);
        // This resistance is what later shows up as bits(1.5f) in block 4, word 753, after a
        // sweep.
        frame = add_frame({}, {{"t1_cable_resistance", "1.500000"}});
    }

    // Runs `change` on the peer's simulated amplifier of that id; the tests use it both to change
    // the amplifier's behaviour and to read what it stored.
    template <class F> void change_amplifier(const MirelDeviceId &id, F &&change) {
        peer.with_amplifier(id.word0, id.word1, std::forward<F>(change));
    }
    // The frame bound to the first amplifier, which is registered for it.
    void bind_frame_to_amplifier() {
        orv::model bound(frame);
        bound.set("frame_type", "mirel");
        bound.set("module_class", "5");
        bound.set("device_id", "0000002a:0000001f");
        service.get_generic_model("frames").update(bound);
        // The registry entry is keyed by the same name as the frame's device_id, so a frame
        // request finds this device.
        service.devices.devices["0000002a:0000001f"] = {amp, "", "5"};
    }
    // The project's frame: a Mirel amplifier of model 5 that no amplifier
    // is associated with yet.
    void make_frame_wait_for_an_amplifier() {
        // An empty device_id leaves the frame without an amplifier, which is what assoc_select
        // fills in.
        orv::model project(frame);
        project.set("frame_type", "mirel");
        project.set("model", "5");
        project.set("device_id", "");
        service.get_generic_model("frames").update(project);
    }
    std::string stored(const std::string &query) {
        std::string text;
        change_amplifier(first_id, [&](auto &a) { text = a.text_replies[query]; });
        return text;
    }
    orv::model channel_request(int channel_id) {
        orv::model request = frame_request(frame, "calibrate");
        request.set("channel_id", std::to_string(channel_id));
        return request;
    }

    tovo_test::SimulatedAmplifierPeer peer;
    std::shared_ptr<orv::amp::mirel_device> amp;
    int frame = 0;
};

TEST_F(MeasurementAmplifier, ASweepStoresARowOf148Points) {
    // The amplifier answers the parameter writes with code 0, then with 6; either way the sweep
    // must succeed and store the same row.
    for (const std::int8_t return_code : {0, 6}) {
        change_amplifier(first_id, [&](auto &a) { a.param_return_code = return_code; });
        ASSERT_EQ(orv::perform_impedance_sweep(amp, channel_request(13), service), 0u);

        std::vector<std::uint32_t> stage, block4;
        change_amplifier(first_id, [&](auto &a) {
            stage = a.blocks[6];
            block4 = a.blocks[4];
        });
        EXPECT_EQ(std::vector<std::uint32_t>(stage.begin() + 1, stage.begin() + 5),
                  (std::vector<std::uint32_t>{0, 0, 1, 0}));
        EXPECT_EQ(stage[0], 2u); // the DC stage came last
        EXPECT_EQ(block4[1119], bits(1.0f));
        EXPECT_EQ(block4[753], bits(1.5f));

        // The sweep hands one row to the transactor; with no id it is a new row, not an update.
        const std::vector<tovo_test::queued_row> queued = take_queued();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].table, "impedance_sweeps");
        const orv::model &row = queued[0].row;
        EXPECT_FALSE(row.has("id"));
        EXPECT_EQ(row.get_string("channel_id"), "13");
        EXPECT_EQ(row.get_string("dc_resistance"), "6.250000");
        const std::vector<std::string> reals = words_of(row.get_string("reals"));
        const std::vector<std::string> imags = words_of(row.get_string("imags"));
        const std::vector<std::string> abs = words_of(row.get_string("abs"));
        ASSERT_EQ(reals.size(), 148u);
        ASSERT_EQ(imags.size(), 148u);
        ASSERT_EQ(abs.size(), 148u);
        EXPECT_EQ(reals[147], "147.000000");
        EXPECT_EQ(imags[147], "294.000000");
        EXPECT_EQ(abs[3], "6.708204"); // hypot(3, 6)
    }
}

// With stages that never finish, polling every 20 ms up to 300 ms gives about 15 polls before the
// sweep gives up with 13.
TEST_F(MeasurementAmplifier, ASweepOfAnAmplifierThatNeverFinishesGivesUp) {
    change_amplifier(first_id, [](auto &a) { a.stage_ms = -1; });
    orv::measurement_timing timing;
    timing.stage_poll_interval = 20ms;
    timing.stage_poll_limit = 300ms;
    EXPECT_EQ(orv::perform_impedance_sweep(amp, channel_request(13), service, timing), 13u);
    EXPECT_TRUE(take_queued().empty());
}

TEST_F(MeasurementAmplifier, ACalibrationLeavesItsResultsInTheChannelRow) {
    ASSERT_TRUE(amp->ptg2_sequential_support.load()); // dictionary 7.2
    // An amplitude of 0 makes the restored signal read 0.000, which tells it apart from the 0.060
    // used while calibrating.
    orv::model change(13);
    change.set("t1_amplitude", "0");
    service.get_generic_model("channels").update(change);
    // The 150 ms calibration takes a few 50 ms polls, so the poll loop is exercised, not just one
    // answer.
    change_amplifier(first_id, [](auto &a) { a.calibration_ms = 150; });
    orv::measurement_timing timing;
    timing.tones_settle = 10ms;
    timing.calibration_start = 10ms;
    timing.calibration_poll_interval = 50ms;
    ASSERT_EQ(orv::calibrate_ptg2(amp, channel_request(13), service, timing), 0u);

    EXPECT_EQ(stored("Dev.Vigiltone.RefImp?3"), "10000.00 10000.00");
    EXPECT_EQ(stored("Dev.Vigiltone.Factor?3"), "1.410 1.520");
    EXPECT_EQ(stored("Dev.Vigiltone.Enable?3"), "0");
    // Calibrated at 0.060, then the channel's own signal again.
    EXPECT_EQ(stored("Dev.Vigiltone.Signal?3"), "10 24000 0.000 0.060");
    // Commands sent to the amplifier are the datagrams of type 701; their text shows the
    // calibration signal and start were sent, even though the stored signal was restored
    // afterwards.
    std::vector<std::string> sent;
    for (const auto &d : peer.received_of_type(701))
        sent.push_back(d.hbx_text());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "Dev.Vigiltone.Signal=3 10 24000 0.060 0.060"),
              sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "Dev.Vigiltone.CalibStart=0 0 3 0"), sent.end());

    // One update of channel 13 carries the thresholds, impedances, factor and tones read back from
    // the amplifier.
    const std::vector<tovo_test::queued_row> queued = take_queued();
    ASSERT_EQ(queued.size(), 1u);
    const orv::model &row = queued[0].row;
    EXPECT_EQ(queued[0].table, "channels");
    EXPECT_EQ(row.id, 13);
    EXPECT_EQ(row.get_string("t1_lower_threshold"), "10.000000");
    EXPECT_EQ(row.get_string("t2_upper_threshold"), "60.000000");
    EXPECT_EQ(row.get_string("t1_ref_impedance"), "10000.000000");
    EXPECT_EQ(row.get_string("t2_read_impedance"), "8.200000");
    EXPECT_EQ(row.get_string("t2_factor"), "1.520000");
    EXPECT_EQ(row.get_string("enabled_tones"), "0");
}

TEST_F(MeasurementAmplifier, PutLmsThroughTheHandlerTable) {
    bind_frame_to_amplifier();
    orv::model request = frame_request(frame, "put_lms");
    request.set("channel_id", "12");
    request.set("enable", "1");
    // Going through the real handler table checks that put_lms is routed to the frame's registered
    // device.
    orv::dispatch_request(orv::backend_request_handler_table(), request, service);
    EXPECT_EQ(request.get_string("status"), "done");
    EXPECT_EQ(stored("Dev.Vigiltone.Enable?2"), "1");
    ASSERT_EQ(take_queued().size(), 1u);

    // An amplifier that refuses: the request fails and the row stays as it was.
    change_amplifier(first_id, [](auto &a) {
        a.behaviour.fault = tovo_test::ReplyFault::ack_code;
        a.behaviour.ack_code = -6;
    });
    request.set("status", "wait");
    request.set("enable", "0");
    orv::dispatch_request(orv::backend_request_handler_table(), request, service);
    EXPECT_EQ(request.get_string("status"), "fail");
    // A refused write queues nothing, so the channel row keeps enable 1.
    EXPECT_TRUE(take_queued().empty());
}

TEST_F(MeasurementAmplifier, TheAmplifierSelectedOnItsFrontPanelIsAssociated) {
    // Both amplifiers are registered and each has a discovered frame; only the second will show
    // the selected flag.
    peer.add(tovo_test::typical_amplifier(second_id.word0, second_id.word1));
    service.devices.devices["0000002a:0000001f"] = {amp, "", "5"};
    service.devices.devices["0000002b:0000001f"] = {
        std::make_shared<orv::amp::mirel_device>(second_id), "", "5"};
    orv::generic_model &frames = service.get_generic_model("frames");
    make_frame_wait_for_an_amplifier();
    std::vector<int> discovered;
    for (const char *name : {"0000002a:0000001f", "0000002b:0000001f"}) {
        const int id = add_frame({{"frame_type", "mirel"}, {"model", "5"}, {"module_class", "5"}});
        orv::model bound(id);
        bound.set("device_id", name);
        frames.update(bound);
        discovered.push_back(id);
    }

    // Timed from before the press is even planned: the request cannot end
    // before the press, whenever the threads get to run.
    const auto start = std::chrono::steady_clock::now();
    // The press comes 300 ms after start, while the request is already polling the amplifiers.
    std::thread press([&] {
        std::this_thread::sleep_for(300ms);
        change_amplifier(second_id, [](auto &a) {
            a.binary_replies["Dev.MD.FullBin?3"] = tovo_test::little_endian_word(1 | selected_flag);
        });
    });
    orv::model request;
    request.set("method", "assoc_select");
    request.set("status", "wait");
    request.set("frame_id", std::to_string(frame));
    // device_id and with pair up by position: "nobody" goes with frame 99, which does not exist,
    // and must not stop the request.
    request.set("device_id", "0000002a:0000001f,nobody,0000002b:0000001f");
    request.set("with", std::to_string(discovered[0]) + ",99," + std::to_string(discovered[1]));
    orv::dispatch_request(orv::backend_request_handler_table(), request, service);
    const auto took = std::chrono::steady_clock::now() - start;
    press.join();
    EXPECT_EQ(request.get_string("status"), "done");
    EXPECT_GE(took, 300ms);
    // The press is seen within one round of queries; a request that missed
    // it would run to its 12 s deadline. 5 s leaves a loaded machine room.
    EXPECT_LT(took, 5s);
    // The waiting frame takes the pressed amplifier's device_id, and the discovered frame of that
    // amplifier is removed.
    EXPECT_EQ(frames.get(frame).get_string("device_id"), "0000002b:0000001f");
    EXPECT_FALSE(frames.contains(discovered[1]));
}

// The request names its frames by id; a load while it waits for the press
// replaces them, and the rows that carry those ids now are another
// project's: the press associates nothing.
TEST_F(MeasurementAmplifier, APressAfterALoadAssociatesNothing) {
    service.devices.devices["0000002a:0000001f"] = {amp, "", "5"};
    orv::generic_model &frames = service.get_generic_model("frames");
    make_frame_wait_for_an_amplifier();
    const int discovered =
        add_frame({{"frame_type", "mirel"}, {"model", "5"}, {"module_class", "5"}});
    orv::model bound(discovered);
    bound.set("device_id", "0000002a:0000001f");
    frames.update(bound);

    orv::model request;
    request.set("method", "assoc_select");
    request.set("status", "wait");
    request.set("frame_id", std::to_string(frame));
    request.set("device_id", "0000002a:0000001f");
    request.set("with", std::to_string(discovered));
    service.get_generic_model("requests").insert(request);

    orv::generic_model &channels = service.get_generic_model("channels");
    const std::vector<orv::model> frame_rows = frames.get_all();
    const std::vector<orv::model> channel_rows = channels.get_all();
    // After 300 ms, under model_mutex, the tables are cleared and refilled with copies of their
    // own rows, so every id the request holds still exists, but belongs to the new load.
    std::thread load_then_press([&] {
        std::this_thread::sleep_for(300ms);
        {
            // Another project, whose frames carry the same ids.
            std::lock_guard lock(service.model_mutex);
            service.clear_models();
            for (orv::model row : frame_rows)
                frames.insert(row);
            for (orv::model row : channel_rows)
                channels.insert(row);
        }
        // The press comes only after the load, so the request sees it against the replaced rows.
        change_amplifier(first_id, [](auto &a) {
            a.binary_replies["Dev.MD.FullBin?3"] = tovo_test::little_endian_word(1 | selected_flag);
        });
    });
    const auto start = std::chrono::steady_clock::now();
    orv::dispatch_request(orv::backend_request_handler_table(), request, service);
    const auto took = std::chrono::steady_clock::now() - start;
    load_then_press.join();
    // Unlike the earlier press, the request fails, and both frames are left as the load put them:
    // no device_id set, the discovered frame kept.
    EXPECT_EQ(request.get_string("status"), "fail");
    // It ends at the press, not at its deadline (12 s).
    EXPECT_LT(took, 5s);
    EXPECT_EQ(frames.get(frame).get_string("device_id"), "");
    EXPECT_TRUE(frames.contains(discovered));
}

} // namespace
