// Mirel amplifiers on the test's own network, from discovery and association
// to syncs, monitoring, measurements and the factory reset, through the real backend and
// only as the page drives it. Each case runs in a network namespace of its
// own; the simulated amplifiers listen on the device side of the veth pair
// and the backend discovers them through its host side, 198.51.100.1.
#include "tests/operations/mirel_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace tovo_test {
namespace {

// Each case starts with three simulated amplifiers of the same vendor that differ only in word1
// (0x1f, 0x20, 0x21). amp_a, amp_b and amp_c hold their names in that order, so stored_reply(0x1f,
// ...) and similar calls look at amp_a's amplifier. These names are the keys of discover()'s map
// and the values the device_id columns are compared against.
class MirelEndToEnd : public mirel_backend {
protected:
    // The amplifiers are added here, before any test body calls start(). The backend therefore
    // finds all three on its first discovery, and every case asserts that count.
    MirelEndToEnd() {
        for (std::uint32_t word1 : {0x1fu, 0x20u, 0x21u})
            amplifiers.add(typical_amplifier(vendor, word1));
    }

    const std::string amp_a = name_of(0x1f);
    const std::string amp_b = name_of(0x20);
    const std::string amp_c = name_of(0x21);
};

// The numbers of a stored reply ("10.00 12.00 50.00 60.00").
std::vector<double> numbers(const std::string &text) {
    std::vector<double> values;
    std::istringstream in(text);
    for (double value; in >> value;)
        values.push_back(value);
    return values;
}

// The design frame "1" replaces the frame discovered for amp_a. A get then finds only its name
// different, and a rollback restores the design name on amp_a's amplifier alone.
TEST_F(MirelEndToEnd, DiscoverAssociateGetAndRollBack) {
    start(design_frame);
    websocket_client page;
    // Waiting for the page's connection keeps discovery events from being sent before the page can
    // see them; ASSERT stops the case if it never connects.
    ASSERT_TRUE(page.wait_for("new front end connected"));

    // Keys are amplifier names and values are the ids of the frames discovery made for them.
    std::map<std::string, std::string> found = discover(page);
    ASSERT_EQ(found.size(), 3u);
    for (const auto &[device, id] : found) {
        const ptree frame = row("frames", id);
        EXPECT_EQ(attribute(frame, "name"), "Stage Left") << device;
        EXPECT_EQ(attribute(frame, "module_class"), "5") << device;
        EXPECT_EQ(attribute(frame, "synced"), "true") << device;
        EXPECT_EQ(channel_ids(id).size(), 4u) << device;
    }
    EXPECT_EQ(attribute(row("channels", channel_ids(found[amp_a])[0]), "routed_name"), "Main.Left");

    // The design frame takes the place of the first amplifier's frame.
    EXPECT_EQ(run_job(page, {{"method", "assoc"}, {"frame_id", "1"}, {"with", found[amp_a]}}),
              "done");
    // Still three frames: the design frame now stands for amp_a, and amp_a's discovered frame is
    // gone, as the 404 below shows.
    EXPECT_EQ(rows("frames").size(), 3u);
    EXPECT_EQ(attribute(row("frames", "1"), "device_id"), amp_a);
    EXPECT_EQ(request("GET", "/frames/" + found[amp_a]).status, 404);

    // The download brings the amplifier's name into the design frame.
    const std::string get_id = run_sync(page, "get");
    const ptree get = row("requests", get_id);
    EXPECT_EQ(attribute(get, "any_disconnected"), "false");
    // One frame request per amplifier under the get's transaction, each of them done.
    const std::vector<ptree> frames_read = frame_requests(attribute(get, "transaction_id"));
    EXPECT_EQ(frames_read.size(), 3u);
    for (const ptree &frame_request : frames_read)
        EXPECT_EQ(attribute(frame_request, "status"), "done");
    const auto records = diff_records(attribute(get, "diff_result"));
    ASSERT_EQ(records.size(), 1u) << attribute(get, "diff_result");
    // The single record names amp_a's frame name, with the design's "Stage" against the
    // amplifier's "Stage Left". The other two frames were discovered from their own amplifiers, so
    // they add no record.
    EXPECT_EQ(records[0], (std::vector<std::string>{amp_a, "frame", "name", "Stage", "Stage Left",
                                                    "Stage", "Stage Left", "Stage", "Stage Left"}));
    EXPECT_EQ(attribute(row("frames", "1"), "name"), "Stage Left");

    // Rolled back, the design name is the project's again and the
    // amplifier's too.
    std::string rollback_id;
    // The rollback refers to the get through its request id and current_config. run_job's own
    // result is ignored here: the job id comes back in rollback_id and its end is awaited
    // explicitly.
    run_job(page,
            {{"method", "sync"},
             {"status", "rollback"},
             {"sync_request_id", get_id},
             {"current_config", attribute(get, "current_config")}},
            &rollback_id);
    EXPECT_EQ(wait_for_request_end(rollback_id), "done") << backend.read_log();
    EXPECT_EQ(attribute(row("frames", "1"), "name"), "Stage");
    // Only amp_a's amplifier (0x1f) is written back to "Stage"; amp_b's keeps the name it had all
    // along.
    EXPECT_EQ(stored_reply(0x1f, "Dev.FrameLabel?"), "Stage");
    EXPECT_EQ(stored_reply(0x20, "Dev.FrameLabel?"), "Stage Left");
    // Rolling back leaves the get request's own status as it was.
    EXPECT_EQ(attribute(row("requests", get_id), "status"), "done");
    EXPECT_EQ(backend.read_log().find("Unhandled exception"), std::string::npos);
}

// The project's values reach every amplifier: a direct channel edit is written at once, and a
// later put overwrites thresholds that were changed on the devices behind the backend's back.
TEST_F(MirelEndToEnd, PutWritesTheProjectToEveryAmplifier) {
    start(design_frame);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    std::map<std::string, std::string> found = discover(page);
    ASSERT_EQ(found.size(), 3u);

    // An edit of a bound channel goes to its amplifier at once.
    const std::string second_channel = channel_ids(found[amp_b])[1];
    const auto edited = request("PUT", "/channels/" + second_channel,
                                json_object({{"id", second_channel}, {"t1_ref_impedance", "6.5"}}));
    ASSERT_EQ(edited.status, 200) << edited.raw;
    EXPECT_TRUE(eventually([&] {
        // The edit sets the first reference impedance, so the reply reads {6.5, 8}: the second
        // value keeps the amplifier's 8. eventually() polls because the write happens
        // asynchronously to the REST reply.
        return numbers(stored_reply(0x20, "Dev.Vigiltone.RefImp?2")) == std::vector<double>{6.5, 8};
    })) << stored_reply(0x20, "Dev.Vigiltone.RefImp?2");

    // Pilot-tone thresholds changed at two amplifiers, which monitoring
    // does not read back; a put writes the project over them.
    for (std::uint32_t word1 : {0x1fu, 0x21u})
        amplifiers.with_amplifier(vendor, word1, [](SimulatedAmplifier &a) {
            // Only 0x1f and 0x21 get altered channel-3 thresholds; 0x20 keeps the typical ones,
            // and the loop below checks all three.
            a.text_replies["Dev.Vigiltone.Threshold?3"] = "11.00 13.00 51.00 61.00";
        });
    std::string status;
    const std::string put_id = run_sync(page, "put", &status);
    EXPECT_EQ(status, "done") << backend.read_log();
    for (std::uint32_t word1 : {0x1fu, 0x20u, 0x21u})
        EXPECT_EQ(numbers(stored_reply(word1, "Dev.Vigiltone.Threshold?3")),
                  (std::vector<double>{10, 12, 50, 60}))
            << name_of(word1);
    // The earlier channel edit is part of the project, so the put writes 6.5 again instead of
    // undoing it.
    EXPECT_EQ(numbers(stored_reply(0x20, "Dev.Vigiltone.RefImp?2")), (std::vector<double>{6.5, 8}));
    const std::vector<ptree> written =
        frame_requests(attribute(row("requests", put_id), "transaction_id"));
    EXPECT_EQ(written.size(), 3u);
    for (const ptree &frame_request : written)
        EXPECT_EQ(attribute(frame_request, "status"), "done");
}

TEST_F(MirelEndToEnd, MonitoringReportsAChannelFaultWithinAFewPassesAndClearsIt) {
    start(design_frame);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    std::map<std::string, std::string> found = discover(page);
    ASSERT_EQ(found.size(), 3u);
    const std::string frame = found[amp_a];
    const std::string first_channel = channel_ids(frame)[0];
    // Waiting for "0" first gives the channel a known healthy baseline, so the event awaited below
    // can only come from the injected fault.
    ASSERT_TRUE(wait_for_attribute("channels", first_channel, "mon_load_status", "0"));
    ASSERT_EQ(
        request(
            "POST", "/api/subscribe/",
            json_object({{"type", "channels"}, {"id", first_channel}, {"attr", "mon_load_status"}}))
            .status,
        200);

    // Channel status word 1 (channel 0), bit 26: no load.
    using clock = std::chrono::steady_clock;
    // Timing starts before the bit is set, so the measured delay covers the whole path from
    // amplifier to page event.
    auto injected = clock::now();
    amplifiers.with_amplifier(vendor, 0x1f,
                              [](SimulatedAmplifier &a) { a.monitor_words[1] |= 1u << 26; });
    std::optional<std::string> level;
    // Reads events for this attribute until one says "2". A 10 s wait with no event yields
    // nullopt, which ends the loop and fails the ASSERT below.
    while ((level = next_event_value(page, "channels", first_channel, "mon_load_status", 10s)) &&
           *level != "2")
        ;
    ASSERT_EQ(level, std::optional<std::string>("2"));
    // A pass a second reports the change; one that waited for the 15 s
    // offline retry, or an event that never came, would take far longer.
    // 5 s leaves a loaded machine room for several late passes.
    EXPECT_LT(clock::now() - injected, 5s);
    // The fault shows up with a reason, is rolled up into the frame's aggregate, and does not
    // spread to the frame's next channel or to another amplifier.
    EXPECT_NE(attribute(row("channels", first_channel), "mon_load_reason"), "");
    EXPECT_EQ(attribute(row("frames", frame), "mon_chs_load_status"), "2");
    EXPECT_EQ(attribute(row("channels", channel_ids(frame)[1]), "mon_load_status"), "0");
    EXPECT_EQ(attribute(row("channels", channel_ids(found[amp_b])[0]), "mon_load_status"), "0");

    // Clearing the bit must bring the channel back to "0" within the same 5 s limit.
    injected = clock::now();
    amplifiers.with_amplifier(vendor, 0x1f,
                              [](SimulatedAmplifier &a) { a.monitor_words[1] &= ~(1u << 26); });
    while ((level = next_event_value(page, "channels", first_channel, "mon_load_status", 10s)) &&
           *level != "0")
        ;
    ASSERT_EQ(level, std::optional<std::string>("0"));
    EXPECT_LT(clock::now() - injected, 5s);
    // The frame aggregate is polled rather than read once, since the test awaits its update
    // separately from the channel event.
    EXPECT_TRUE(wait_for_attribute("frames", frame, "mon_chs_load_status", "0"));
}

TEST_F(MirelEndToEnd, ADeadAmplifierFailsOnlyItsOwnFrameRequest) {
    start(design_frame);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    std::map<std::string, std::string> found = discover(page);
    ASSERT_EQ(found.size(), 3u);
    // Only amp_c (0x21) goes silent. The other two get a new label so that the get has something
    // to read from them.
    amplifiers.with_amplifier(
        vendor, 0x21, [](SimulatedAmplifier &a) { a.behaviour.fault = ReplyFault::silent; });
    for (std::uint32_t word1 : {0x1fu, 0x20u})
        amplifiers.with_amplifier(vendor, word1, [](SimulatedAmplifier &a) {
            a.text_replies["Dev.FrameLabel?"] = "Renamed";
        });

    const std::string get_id = run_sync(page, "get");
    const ptree get = row("requests", get_id);
    // The request records that an amplifier was unreachable, while the sync as a whole still
    // completes.
    EXPECT_EQ(attribute(get, "any_disconnected"), "true");
    std::map<std::string, std::string> outcome;
    for (const ptree &frame_request : frame_requests(attribute(get, "transaction_id")))
        outcome[attribute(frame_request, "device_id")] = attribute(frame_request, "status");
    EXPECT_EQ(outcome, (std::map<std::string, std::string>{
                           {amp_a, "done"}, {amp_b, "done"}, {amp_c, "fail"}}));
    EXPECT_EQ(attribute(row("frames", found[amp_a]), "name"), "Renamed");
    EXPECT_EQ(attribute(row("frames", found[amp_b]), "name"), "Renamed");
    // amp_c's frame keeps the name discovery gave it because its read failed.
    EXPECT_EQ(attribute(row("frames", found[amp_c]), "name"), "Stage Left");

    // Monitoring marks it offline; a put passes it by and writes the others.
    EXPECT_TRUE(wait_for_attribute("frames", found[amp_c], "mon_network_status", "offline"))
        << request("GET", "/frames/" + found[amp_c]).body;
    EXPECT_EQ(attribute(row("frames", found[amp_a]), "mon_network_status"), "online");
    std::string status;
    // The put still ends "done" and has frame requests only for amp_a and amp_b: the offline amp_c
    // gets none.
    const std::string put_id = run_sync(page, "put", &status);
    EXPECT_EQ(status, "done") << backend.read_log();
    std::map<std::string, std::string> written;
    for (const ptree &frame_request :
         frame_requests(attribute(row("requests", put_id), "transaction_id")))
        written[attribute(frame_request, "device_id")] = attribute(frame_request, "status");
    EXPECT_EQ(written, (std::map<std::string, std::string>{{amp_a, "done"}, {amp_b, "done"}}));

    // The live ones stay watched: the dead one's passes are short and rare.
    const std::string first_channel = channel_ids(found[amp_a])[0];
    amplifiers.with_amplifier(vendor, 0x1f,
                              [](SimulatedAmplifier &a) { a.monitor_words[1] |= 1u << 26; });
    EXPECT_TRUE(wait_for_attribute("channels", first_channel, "mon_load_status", "2", 4s));
}

TEST_F(MirelEndToEnd, FactoryResetResetsTheAmplifierAndMarksItsFrame) {
    start(design_frame);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    std::map<std::string, std::string> found = discover(page);
    ASSERT_EQ(found.size(), 3u);
    const std::string frame = found[amp_b];
    // Clears what the amplifiers have received so far, so the counts below include only commands
    // sent by the reset job.
    amplifiers.clear_received();

    EXPECT_EQ(
        run_job(page, {{"method", "factory_reset"}, {"device_id", amp_b}, {"frame_id", frame}}),
        "done");
    // Exactly one soft reset reaches amp_b and none reaches amp_a.
    EXPECT_EQ(hbx_commands(0x20, "Dev.Reset.Soft!"), 1);
    EXPECT_EQ(hbx_commands(0x1f, "Dev.Reset.Soft!"), 0);
    // A reset frame is marked unsynced and its channels lose their calibration. Both are polled
    // because they may land after the job reports done.
    EXPECT_TRUE(wait_for_attribute("frames", frame, "synced", "false"));
    for (const std::string &channel : channel_ids(frame))
        EXPECT_TRUE(wait_for_attribute("channels", channel, "last_calibrated", "none")) << channel;
    EXPECT_EQ(attribute(row("frames", found[amp_a]), "synced"), "true");

    // An amplifier that does not answer is not reported reset.
    amplifiers.with_amplifier(
        vendor, 0x21, [](SimulatedAmplifier &a) { a.behaviour.fault = ReplyFault::silent; });
    EXPECT_EQ(
        run_job(page,
                {{"method", "factory_reset"}, {"device_id", amp_c}, {"frame_id", found[amp_c]}}),
        "fail");
    EXPECT_EQ(attribute(row("frames", found[amp_c]), "synced"), "true");
}

// Words of block 4 hold the bit patterns of 32-bit floats.
std::uint32_t float_word(float value) {
    std::uint32_t word = 0;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

// The sweep layout is written before start(), so the amplifier holds it from discovery on. 296 is
// two runs of 148 words. Point i's real part sits at 1836 + i and its imaginary part at 1984 + i.
// Point 147, for example, is 8 + 147/100 = 9.47 ohm, as checked below.
TEST_F(MirelEndToEnd, AnImpedanceSweepStoresARowOf148Points) {
    // Channel 2 (position 1) of the first amplifier measures 8 + i/100 ohm
    // real and 0.5 ohm imaginary at point i, and 6.5 ohm DC resistance.
    amplifiers.with_amplifier(vendor, 0x1f, [](SimulatedAmplifier &a) {
        std::vector<std::uint32_t> &block = a.blocks[4];
        block.assign(2724, 0);
        for (int i = 0; i < 148; ++i) {
            block[1540 + 296 + i] = float_word(8.0f + static_cast<float>(i) / 100.0f);
            block[1540 + 296 + 148 + i] = float_word(0.5f);
        }
        block[1537] = float_word(6.5f);
        a.stage_ms = 200;
    });
    start(design_frame);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    std::map<std::string, std::string> found = discover(page);
    ASSERT_EQ(found.size(), 3u);
    const std::string channel = channel_ids(found[amp_a])[1];

    std::string id;
    const std::string heard = run_job(page,
                                      {{"method", "calibrate"},
                                       {"calibration_type", "impedance"},
                                       {"device_id", amp_a},
                                       {"frame_id", found[amp_a]},
                                       {"channel_id", channel}},
                                      &id);
    // run_job can return before the measurement has ended. Unless it already heard "done" or
    // "fail", the request is awaited for up to 30 s.
    EXPECT_EQ(heard == "done" || heard == "fail" ? heard : wait_for_request_end(id, 30s), "done")
        << backend.read_log();
    std::vector<ptree> sweeps;
    // The impedance row is written after the request ends, so the table is polled until a row
    // appears.
    EXPECT_TRUE(eventually([&] {
        sweeps = rows("impedances");
        return !sweeps.empty();
    }));
    ASSERT_EQ(sweeps.size(), 1u);
    EXPECT_EQ(attribute(sweeps[0], "channel_id"), channel);
    const std::vector<double> reals = numbers(attribute(sweeps[0], "reals"));
    const std::vector<double> imags = numbers(attribute(sweeps[0], "imags"));
    const std::vector<double> magnitudes = numbers(attribute(sweeps[0], "abs"));
    ASSERT_EQ(reals.size(), 148u);
    ASSERT_EQ(imags.size(), 148u);
    ASSERT_EQ(magnitudes.size(), 148u);
    EXPECT_NEAR(reals[0], 8.0, 1e-5);
    EXPECT_NEAR(reals[147], 9.47, 1e-5);
    EXPECT_NEAR(imags[10], 0.5, 1e-6);
    // The magnitude is derived from the stored parts: hypot(8, 0.5) ≈ 8.0156.
    EXPECT_NEAR(magnitudes[0], std::hypot(8.0, 0.5), 1e-5);
    // Exact equality holds because 6.5 is exactly representable both as a float and as a double.
    EXPECT_EQ(std::stod(attribute(sweeps[0], "dc_resistance")), 6.5);
    // The selection word of channel 2 and the stage command were written.
    std::vector<std::uint32_t> stage;
    // Block 6 is copied under with_amplifier. Words 1 to 4 carry a single 1 at the second place,
    // which selects channel 2 (position 1).
    amplifiers.with_amplifier(vendor, 0x1f, [&](SimulatedAmplifier &a) { stage = a.blocks[6]; });
    EXPECT_EQ(std::vector<std::uint32_t>(stage.begin() + 1, stage.begin() + 5),
              (std::vector<std::uint32_t>{0, 1, 0, 0}));
}

TEST_F(MirelEndToEnd, APilotToneCalibrationStoresTheAmplifiersResults) {
    // What the amplifier holds for channel 2 once it has calibrated.
    amplifiers.with_amplifier(vendor, 0x1f, [](SimulatedAmplifier &a) {
        a.calibration_ms = 300;
        a.text_replies["Dev.Vigiltone.Threshold?2"] = "9.50 11.50 49.00 59.00";
        a.text_replies["Dev.Vigiltone.RefImp?2"] = "7.90 7.80";
        a.text_replies["Dev.Vigiltone.Readings?2"] = "7.95 7.85 0.00 0.00";
        a.text_replies["Dev.Vigiltone.Factor?2"] = "1.010 0.990";
    });
    start(design_frame);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    std::map<std::string, std::string> found = discover(page);
    ASSERT_EQ(found.size(), 3u);
    const std::string channel = channel_ids(found[amp_a])[1];
    // Clears received commands after discovery, so the count of calibration starts below covers
    // this job alone.
    amplifiers.clear_received();

    std::string id;
    const std::string heard = run_job(page,
                                      {{"method", "calibrate"},
                                       {"calibration_type", "ptg2"},
                                       {"device_id", amp_a},
                                       {"frame_id", found[amp_a]},
                                       {"channel_id", channel}},
                                      &id);
    // Same pattern as the sweep: a non-terminal reply from run_job is followed by a wait of up to
    // 60 s on the request.
    EXPECT_EQ(heard == "done" || heard == "fail" ? heard : wait_for_request_end(id, 60s), "done")
        << backend.read_log();
    EXPECT_EQ(hbx_commands(0x1f, "Dev.Vigiltone.CalibStart=", true), 1);
    // Reference impedances and factors are set up by the calibration itself;
    // the channel takes whatever the amplifier reports at its end.
    const std::vector<double> references = numbers(stored_reply(0x1f, "Dev.Vigiltone.RefImp?2"));
    const std::vector<double> factors = numbers(stored_reply(0x1f, "Dev.Vigiltone.Factor?2"));
    ASSERT_EQ(references.size(), 2u);
    ASSERT_EQ(factors.size(), 2u);
    const std::map<std::string, double> expected = {
        {"t1_lower_threshold", 9.5},         {"t2_lower_threshold", 11.5},
        {"t1_upper_threshold", 49},          {"t2_upper_threshold", 59},
        {"t1_ref_impedance", references[0]}, {"t2_ref_impedance", references[1]},
        {"t1_read_impedance", 7.95},         {"t2_read_impedance", 7.85},
        {"t1_factor", factors[0]},           {"t2_factor", factors[1]}};
    // "<absent>" is what attribute() yields for a column the row lacks, so this polls until the
    // calibration result has been stored.
    EXPECT_TRUE(eventually(
        [&] { return attribute(row("channels", channel), "last_calibrated") != "<absent>"; }));
    const ptree calibrated = row("channels", channel);
    for (const auto &[key, value] : expected)
        EXPECT_NEAR(std::stod(attribute(calibrated, key)), value, 1e-4) << key;
    EXPECT_NE(attribute(calibrated, "last_calibrated"), "none");
    // The other channels keep what they had.
    EXPECT_EQ(attribute(row("channels", channel_ids(found[amp_a])[0]), "last_calibrated"),
              "<absent>");
}

} // namespace
} // namespace tovo_test
