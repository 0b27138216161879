// The pilot-tone calibration and the tones switch against a measuring device
// on the real tables: the calls in their order, the waits, the results
// handed to the transactor, and the ways a calibration ends early.
#include "backend/service/settings.h"
#include "operations/pilot_tone_calibration.h"
#include "tests/operations/measurement_fixture.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using tovo_test::measurement_fixture;

// Channel c's plain mask is 0x100 shifted left by c; the sequential mask repeats that bit in the
// two lower nibbles, so channel 2 gives 0x400 plain and 0x444 sequential.
TEST(CalibrationMask, NamesTheChannelsCalibrations) {
    const orv::amp::ptg2_calibration_mask plain[] = {0x100, 0x200, 0x400, 0x800};
    const orv::amp::ptg2_calibration_mask sequential[] = {0x111, 0x222, 0x444, 0x888};
    for (unsigned c = 0; c < 4; ++c) {
        EXPECT_EQ(orv::get_ptg2_calib_bitmask(c, false), plain[c]);
        EXPECT_EQ(orv::get_ptg2_calib_bitmask(c, true), sequential[c]);
    }
}

// Runs the calibration for one channel of a stored frame against the fixture's recording
// amplifier, with its timing and recorded waits.
class Calibration : public measurement_fixture {
protected:
    Calibration() {
        // The amplifier answers get_calibration_results with these ten values; being distinct, and
        // one a fraction, they show which result lands in which key.
        amp->results = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10.5f};
        frame = add_frame();
    }

    // Answers 0 on success, 1 when the run is refused or abandoned, or the code an amplifier call
    // failed with.
    std::uint32_t calibrate(int channel_id) {
        return orv::calibrate_ptg2(amp, channel_request(frame, channel_id, "calibrate"), service,
                                   timing);
    }
    // Changes one key of the stored channel row and leaves its other keys as they were, so the
    // next calibration reads the new value.
    void set_channel(int id, const char *key, const char *text) {
        orv::model change(id);
        change.set(key, text);
        service.get_generic_model("channels").update(change);
    }
    // Reads the whole settings row and writes it back with only ptg2_freqs changed.
    void set_ptg2_freqs(const char *text) {
        orv::model settings = orv::get_settings(service);
        settings.set("ptg2_freqs", text);
        orv::set_setting(service, settings);
    }

    int frame = 0;
};

TEST_F(Calibration, WithoutSequentialSupportAllChannelsGetTheCalibrationSignal) {
    // Channel 12 is the frame's second channel, so index 1 shows in the impedance, enable and
    // results calls and its mask is 0x200; after two not-done answers the third poll reports
    // completion.
    amp->calibration_polls = 2;
    ASSERT_EQ(calibrate(12), 0u);
    const std::vector<std::string> expected = {
        "set_ptg2_ref_impedances 1 10000.00 10000.00",
        "set_ptg2_signal_all 10 1500 0.200 0.200",
        "get_model",
        "enable_ptg2 5 1 1",
        "start_ptg2_calibration 0x200",
        "is_ptg2_calibration_done 0x200",
        "is_ptg2_calibration_done 0x200",
        "is_ptg2_calibration_done 0x200",
        "get_calibration_results 1",
        "get_model",
        "enable_ptg2 5 1 0",
    };
    EXPECT_EQ(amp->calls(), expected); // nothing restored in this mode
    // 2 s and then 4 s before the first poll, then 2 s after each of the two not-done polls; the
    // poll that reports completion is followed by no wait.
    EXPECT_EQ(waits, (std::vector<long long>{2000, 4000, 2000, 2000}));
    for (const char *line :
         {"calibrating pilot tones", "\tfreqs: - -", "\tampls: - -", "\tset ref imps",
          "\tenable ptg2", "\tstart ptg2 calib", "calibration done!", "ptg2 calibration result"})
        EXPECT_TRUE(log.contains(line)) << line;

    const std::vector<tovo_test::queued_row> queued = take_queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].table, "channels");
    const orv::model &row = queued[0].row;
    EXPECT_EQ(row.id, 12);
    EXPECT_EQ(row.get_string("id"), "12");
    // Results 1 to 10 map in pairs to lower thresholds, upper thresholds, reference impedances,
    // read impedances and factors, each written with six decimals; both switches read 0 because
    // the run ends with the tones off.
    const std::pair<const char *, const char *> results[] = {
        {"t1_lower_threshold", "1.000000"},
        {"t2_lower_threshold", "2.000000"},
        {"t1_upper_threshold", "3.000000"},
        {"t2_upper_threshold", "4.000000"},
        {"t1_ref_impedance", "5.000000"},
        {"t2_ref_impedance", "6.000000"},
        {"t1_read_impedance", "7.000000"},
        {"t2_read_impedance", "8.000000"},
        {"t1_factor", "9.000000"},
        {"t2_factor", "10.500000"},
        {"enabled_tones", "0"},
        {"enabled_analyser", "0"},
    };
    // With the id, the ten results, the two switches and last_calibrated, the row holds 14 keys.
    for (const auto &[key, text] : results)
        EXPECT_EQ(row.get_string(key), text) << key;
    // Only the timestamp's shape is checked, to the second, not its value.
    EXPECT_TRUE(std::regex_match(row.get_string("last_calibrated"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    // Only the calibration's own keys: nothing else of the channel is rewritten.
    EXPECT_EQ(row.size(), 1u + 10u + 3u);
    // The raw results are logged in their own order, the reference
    // impedances as thresholds.
    const std::string text = log.text();
    // Each search starts where the previous line was found, so the lines must appear in this
    // order, with the reference impedances between the lower and upper thresholds, unlike the
    // row's order.
    std::size_t at = text.find("ptg2 calibration result (raw)");
    for (const char *line : {"t1_lower_threshold: 1.000000", "t2_lower_threshold: 2.000000",
                             "t1_ref_threshold: 5.000000", "t2_ref_threshold: 6.000000",
                             "t1_upper_threshold: 3.000000", "t2_upper_threshold: 4.000000",
                             "t1_read_impedance: 7.000000", "t2_read_impedance: 8.000000",
                             "t1_factor: 9.000000", "t2_factor: 10.500000"}) {
        // Stops at the first missing line, since a search starting from npos cannot succeed.
        ASSERT_NE(at, std::string::npos) << line;
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line;
    }
}

// The setting must be exactly two whitespace-separated positive numbers; tabs and extra spaces
// pass, while a comma, a wrong count, zero or below, 48001 or an overflowing number gets code 1
// and no amplifier call.
TEST_F(Calibration, APtg2FreqsSettingReplacesTheFrequencies) {
    struct example {
        const char *setting;
        const char *signal; // nullptr: refused before the amplifier is touched
    };
    const example examples[] = {
        {"400 2000", "set_ptg2_signal_all 400 2000 0.200 0.200"},
        {"400\t2000", "set_ptg2_signal_all 400 2000 0.200 0.200"},
        {" 400  2000 ", "set_ptg2_signal_all 400 2000 0.200 0.200"},
        {"400,2000", nullptr},
        {"400", nullptr},
        {"400 2000 3000", nullptr},
        {"-5 2000", nullptr},
        {"0 2000", nullptr},
        {"400 48001", nullptr},
        {"400 99999999999", nullptr},
        {"", nullptr},
    };
    for (const example &e : examples) {
        amp->clear_calls();
        set_ptg2_freqs(e.setting);
        // Channel 11 is the frame's first channel, hence mask 0x100.
        const std::uint32_t code = calibrate(11);
        if (e.signal) {
            EXPECT_EQ(code, 0u) << e.setting;
            // One common signal call with the override's two frequencies and the usual amplitudes.
            EXPECT_EQ(amp->count(e.signal), 1u) << e.setting;
            EXPECT_EQ(amp->count("start_ptg2_calibration 0x100"), 1u) << e.setting;
        } else {
            EXPECT_EQ(code, 1u) << e.setting;
            EXPECT_TRUE(amp->calls().empty()) << e.setting;
        }
        // Drains each example's row so the next example starts with an empty queue.
        take_queued();
    }
    EXPECT_TRUE(log.contains("Found override of ptg2 frequencies"));
}

TEST_F(Calibration, SequentialCalibrationUsesTheChannelsSignalAndPutsItBack) {
    // Channel 13, index 2, gets factors and a signal of its own instead of the common one, and the
    // ptg2_freqs override plays no part.
    amp->ptg2_sequential_support = true;
    set_channel(13, "t1_amplitude", "0");
    set_channel(13, "t2_amplitude", "0.5");
    set_ptg2_freqs("400 2000"); // not used in this mode
    ASSERT_EQ(calibrate(13), 0u);
    // The zero t1 amplitude is sent as 0.060 for calibrating, while the last call puts back the
    // channel's own 0.000 and 0.500.
    const std::vector<std::string> expected = {
        "set_ptg2_ref_impedances 2 10000.00 10000.00",
        "set_ptg2_factors 2 1.410 1.520",
        "set_ptg2_signal 2 10 24000 0.060 0.500",
        "get_model",
        "enable_ptg2 5 2 1",
        "start_ptg2_calibration 0x444",
        "is_ptg2_calibration_done 0x444",
        "is_ptg2_calibration_done 0x444",
        "get_calibration_results 2",
        "get_model",
        "enable_ptg2 5 2 0",
        "set_ptg2_signal 2 10 24000 0.000 0.500",
    };
    EXPECT_EQ(amp->calls(), expected);
    EXPECT_TRUE(log.contains("\tfreqs: - -"));
    EXPECT_TRUE(log.contains("\tampls: 0 0.5"));
    EXPECT_EQ(take_queued().size(), 1u);
}

TEST_F(Calibration, TheChannelsFrequenciesAreRoundedDown) {
    // 25.9 goes to the amplifier as 25; the count of 2 means the restoring call carries the same
    // values as the calibration call.
    amp->ptg2_sequential_support = true;
    set_channel(11, "t1_frequency", "25.9");
    set_channel(11, "t2_frequency", "20000");
    ASSERT_EQ(calibrate(11), 0u);
    EXPECT_EQ(amp->count("set_ptg2_signal 0 25 20000 0.060 0.060"), 2u);
    EXPECT_TRUE(log.contains("\tfreqs: 25.9 20000"));
}

TEST_F(Calibration, ACalibrationThatNeverCompletesGivesUpAfterThirtyOnePolls) {
    amp->ptg2_sequential_support = true;
    // A value of -1 never reports completion: after 31 polls the run answers 1 and turns channel
    // 0's tones off but leaves the calibration signal in place.
    amp->calibration_polls = -1;
    EXPECT_EQ(calibrate(11), 1u);
    EXPECT_EQ(amp->count("is_ptg2_calibration_done"), 31u);
    EXPECT_EQ(amp->count("get_calibration_results"), 0u);
    EXPECT_EQ(amp->calls().back(), "enable_ptg2 5 0 0"); // tones off, signal not restored
    EXPECT_EQ(amp->count("set_ptg2_signal"), 1u);
    EXPECT_TRUE(log.contains("ptg2 - bailing out due to max retries"));
    std::vector<long long> expected_waits = {2000, 4000};
    expected_waits.insert(expected_waits.end(), 31, 2000);
    // The waits sum to 2 + 4 + 31 × 2 = 68 s, one 2 s wait after every not-done poll.
    EXPECT_EQ(waits, expected_waits); // about 68 s in all
    EXPECT_TRUE(take_queued().empty());
}

TEST_F(Calibration, CompletionOnTheLastPollStillCounts) {
    // Completion on the 31st poll, the last one allowed, still yields results and a queued row.
    amp->calibration_polls = 30;
    EXPECT_EQ(calibrate(11), 0u);
    EXPECT_EQ(amp->count("is_ptg2_calibration_done"), 31u);
    EXPECT_EQ(amp->count("get_calibration_results 0"), 1u);
    EXPECT_EQ(take_queued().size(), 1u);
}

TEST_F(Calibration, AnAmplifierFailureEndsItWithTheTonesOffAndTheSignalBack) {
    struct example {
        const char *failing;
        std::size_t signals;   // 2: the calibration signal, then the channel's own again
        std::size_t tones_off; // "enable_ptg2 5 0 0" calls
    };
    // Before the signal is sent nothing is undone; a failing signal call is not repeated; once the
    // signal is set it is put back even if switching the tones on failed; once the tones are on
    // they are switched off, and a failing switch-off still sees the signal put back.
    const example examples[] = {
        {"set_ptg2_ref_impedances", 0, 0},    {"set_ptg2_factors", 0, 0},
        {"set_ptg2_signal 0 10 24000", 1, 0}, {"enable_ptg2 5 0 1", 2, 0},
        {"start_ptg2_calibration", 2, 1},     {"is_ptg2_calibration_done", 2, 1},
        {"get_calibration_results", 2, 1},    {"enable_ptg2 5 0 0", 2, 1},
    };
    amp->ptg2_sequential_support = true;
    for (const example &e : examples) {
        amp->clear_calls();
        // The named call answers 13, which the calibration returns unchanged; the recorded calls
        // include the failing one, so it counts in both tallies.
        amp->failures = {{e.failing, 13}};
        EXPECT_EQ(calibrate(11), 13u) << e.failing;
        EXPECT_TRUE(take_queued().empty()) << e.failing;
        EXPECT_EQ(amp->count("set_ptg2_signal 0 10 24000 0.060 0.060"), e.signals) << e.failing;
        EXPECT_EQ(amp->count("enable_ptg2 5 0 0"), e.tones_off) << e.failing;
    }
}

// The channel's tone settings count in sequential mode only: there an
// unusable one is refused before the amplifier is touched; without
// sequential support every channel gets the common calibration signal and
// the channel's settings play no part.
TEST_F(Calibration, UnusableToneSettingsCountOnlyInSequentialMode) {
    // Non-numeric, negative, too large, NaN and infinite values, spread over the four tone keys.
    const std::pair<const char *, const char *> examples[] = {
        {"t1_frequency", "abc"}, {"t2_frequency", "-10"},  {"t1_frequency", "1e12"},
        {"t2_frequency", "nan"}, {"t1_amplitude", "loud"}, {"t2_amplitude", "-0.1"},
        {"t1_amplitude", "inf"},
    };
    for (const bool sequential : {true, false}) {
        amp->ptg2_sequential_support = sequential;
        for (const auto &[key, text] : examples) {
            SCOPED_TRACE(std::string(sequential ? "sequential " : "all channels ") + key + " " +
                         text);
            amp->clear_calls();
            const int channel = 14;
            set_channel(channel, key, text);
            if (sequential) {
                EXPECT_EQ(calibrate(channel), 1u);
                EXPECT_TRUE(amp->calls().empty());
            } else {
                EXPECT_EQ(calibrate(channel), 0u);
                EXPECT_EQ(amp->count("set_ptg2_signal_all 10 1500 0.200 0.200"), 1u);
            }
            take_queued();
            // Puts a usable value back so each example carries only one unusable key.
            set_channel(channel, key,
                        std::string(key).find("frequency") != std::string::npos ? "10" : "0.06");
        }
    }
    amp->ptg2_sequential_support = false;
    amp->clear_calls();
    // A channel outside the frame is refused in either mode before any amplifier call.
    EXPECT_EQ(calibrate(99), 1u); // not one of the frame's channels
    EXPECT_TRUE(amp->calls().empty());
}

TEST_F(Calibration, HoldsTheDeviceForItsWholeRun) {
    bool held_throughout = true;
    // Both hooks check at every amplifier call and every wait that the device mutex is taken;
    // afterwards it must be free again.
    amp->on_call = [&] { held_throughout = held_throughout && !device_mutex_free(); };
    timing.sleep = [&](std::chrono::milliseconds) {
        held_throughout = held_throughout && !device_mutex_free();
    };
    ASSERT_EQ(calibrate(11), 0u);
    EXPECT_TRUE(held_throughout);
    EXPECT_TRUE(device_mutex_free());
}

class TonesSwitch : public measurement_fixture {
protected:
    // The channels start with the tones off and a name, so a queued row can be shown to carry only
    // the changed keys.
    TonesSwitch() { frame = add_frame({}, {{"enabled_tones", "0"}, {"name", "Left"}}); }
    std::uint32_t write(int channel_id, const char *enable) {
        // Leaves "enable" out when given nullptr, so an absent key can be tested.
        orv::model request = channel_request(frame, channel_id, "put_lms");
        if (enable)
            request.set("enable", enable);
        return orv::write_lms_data(amp, request, service);
    }
    int frame = 0;
};

TEST_F(TonesSwitch, TheRowFollowsWhatTheAmplifierTook) {
    ASSERT_EQ(write(13, "1"), 0u);
    // Channel 13's index 2 shows in the switch call; enabled_analyser follows enabled_tones in the
    // queued row.
    EXPECT_EQ(amp->calls(), (std::vector<std::string>{"get_model", "enable_ptg2 5 2 1"}));
    EXPECT_TRUE(log.contains("writing lms data"));
    const std::vector<tovo_test::queued_row> queued = take_queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].table, "channels");
    EXPECT_EQ(queued[0].row.id, 13);
    EXPECT_EQ(queued[0].row.get_string("enabled_tones"), "1");
    EXPECT_EQ(queued[0].row.get_string("enabled_analyser"), "1");
    EXPECT_FALSE(queued[0].row.has("name")); // only what changed

    ASSERT_EQ(write(11, "0"), 0u);
    EXPECT_EQ(amp->count("enable_ptg2 5 0 0"), 1u);
    EXPECT_EQ(take_queued()[0].row.get_string("enabled_tones"), "0");
}

TEST_F(TonesSwitch, NothingIsWrittenWhenTheSwitchFails) {
    // The switch answers 1, which write returns; no row is queued for a switch the amplifier did
    // not take.
    amp->failures["enable_ptg2"] = 1;
    EXPECT_EQ(write(12, "1"), 1u);
    EXPECT_TRUE(take_queued().empty());

    amp->failures.clear();
    amp->clear_calls();
    EXPECT_EQ(write(21, "1"), 0xFFFFFFFFu); // a channel of no frame of the request
    // Only "0" and "1" are taken: any other text, an empty value or no key answers 1 before the
    // amplifier is touched.
    for (const char *enable : {"2", "yes", "", static_cast<const char *>(nullptr)})
        EXPECT_EQ(write(12, enable), 1u) << (enable ? enable : "absent");
    EXPECT_TRUE(amp->calls().empty());
    EXPECT_TRUE(take_queued().empty());
}

TEST_F(TonesSwitch, HoldsTheDevice) {
    bool held = true;
    // Each amplifier call checks that the device mutex is held during the switch.
    amp->on_call = [&] { held = held && !device_mutex_free(); };
    ASSERT_EQ(write(11, "1"), 0u);
    EXPECT_TRUE(held);
}

} // namespace
