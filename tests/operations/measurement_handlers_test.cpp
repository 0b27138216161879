// The measurement requests through the handler table main dispatches with:
// which operation a `calibrate` request runs, and `put_lms`.
#include "backend/request_handlers.h"
#include "backend/service/request_dispatcher.h"
#include "tests/operations/measurement_fixture.h"

#include <gtest/gtest.h>

namespace {

// Every test here dispatches through the full backend handler table against amp, registered as
// dev-1, with one frame whose t1_cable_resistance is 0.5.
class MeasurementHandlers : public tovo_test::measurement_fixture {
protected:
    MeasurementHandlers() {
        service.devices.devices["dev-1"] = {amp, "", "1"};
        frame = add_frame({}, {{"t1_cable_resistance", "0.5"}});
        amp->blocks[4].resize(2724);
        amp->stage_polls = 0; // every stage has ended by its first poll
    }
    // Takes the request by value, so the handlers' writes, status included, land on the returned
    // copy and the caller can dispatch the same request again.
    orv::model dispatch(orv::model request) {
        orv::dispatch_request(orv::backend_request_handler_table(), request, service);
        return request;
    }
    int frame = 0;
};

TEST_F(MeasurementHandlers, CalibrateRunsThePilotToneCalibrationOnlyForPtg2) {
    // A refused first step keeps the calibration short; its call shows which
    // operation ran.
    amp->failures["set_ptg2_ref_impedances"] = 8;
    struct example {
        const char *type; // nullptr: absent
        bool calibration;
    };
    const example examples[] = {
        {nullptr, true}, {"ptg2", true}, {"PTG2", false}, {"sweep", false}, {"", false}};
    for (const example &e : examples) {
        // Clearing the calls makes each count below belong to this example alone; take_queued
        // below likewise empties the queue each time.
        amp->clear_calls();
        orv::model request = channel_request(frame, 12, "calibrate");
        if (e.type)
            request.set("calibration_type", e.type);
        const orv::model done = dispatch(request);
        const char *label = e.type ? e.type : "absent";
        EXPECT_EQ(amp->count("set_ptg2_ref_impedances"), e.calibration ? 1u : 0u) << label;
        EXPECT_EQ(amp->count("put_params 6 1..4"), e.calibration ? 0u : 1u) << label;
        EXPECT_EQ(done.get_string("status"), e.calibration ? "fail" : "done") << label;
        const std::vector<tovo_test::queued_row> queued = take_queued();
        // Asserted before queued[0] is read, so a missing row stops this example instead of
        // indexing an empty vector.
        ASSERT_EQ(queued.size(), e.calibration ? 0u : 1u) << label;
        if (!e.calibration) {
            EXPECT_EQ(queued[0].table, "impedance_sweeps");
        }
    }
}

TEST_F(MeasurementHandlers, PutLmsSwitchesTheTones) {
    orv::model request = channel_request(frame, 14, "put_lms");
    request.set("enable", "1");
    EXPECT_EQ(dispatch(request).get_string("status"), "done");
    EXPECT_EQ(amp->count("enable_ptg2 5 3 1"), 1u);
    ASSERT_EQ(take_queued().size(), 1u);

    // An unknown channel, and then an unknown device, both fail without reaching the amplifier:
    // enable_ptg2 stays at one call and nothing more is queued.
    request.set("channel_id", "99");
    EXPECT_EQ(dispatch(request).get_string("status"), "fail");
    request.set("channel_id", "14");
    request.set("device_id", "nobody");
    EXPECT_EQ(dispatch(request).get_string("status"), "fail");
    EXPECT_EQ(amp->count("enable_ptg2"), 1u);
    EXPECT_TRUE(take_queued().empty());
}

TEST_F(MeasurementHandlers, SelectionWithoutUsableCandidatesFailsAtOnce) {
    struct example {
        const char *devices;
        const char *with;
    };
    const example examples[] = {
        {"dev-1,dev-2", "1"},        // lists of different lengths
        {"nobody,nowhere", "1,2"},   // no registered device
        {"dev-1", "1"},              // registered, but no Mirel amplifier
        {"nobody", "x"},             // a frame id that is no number
        {"nobody,,nowhere", "1,,2"}, // runs of commas cut once
    };
    for (const example &e : examples) {
        orv::model request;
        request.set("method", "assoc_select");
        request.set("status", "wait");
        request.set("frame_id", std::to_string(frame));
        request.set("device_id", e.devices);
        request.set("with", e.with);
        // The one-second bound shows each case fails without waiting out any real poll or timeout.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dispatch(request).get_string("status"), "fail") << e.devices;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << e.devices;
    }
    // Calls are never cleared in this test, so this check covers all five examples together.
    EXPECT_TRUE(amp->calls().empty());
}

} // namespace
