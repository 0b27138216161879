/*
 * Calibrates one channel's pilot tones and switches its tones on or off, each under the device's
 * device_mutex, with any exception turned into operation_refused. calibrate_locked first checks
 * the settings of the mode in use. It then sets the reference impedances and the signal (per
 * channel in sequential mode, shared otherwise) and enables the tones. Next it starts the
 * calibration with the mask from get_ptg2_calib_bitmask and polls until the amplifier reports
 * completion. The results become a channel row change through store_ptg2_results and are queued on
 * transaction_queue. write_lms_locked checks "enable", switches the amplifier, and only then
 * queues the row change.
 */
#include "operations/pilot_tone_calibration.h"

#include "backend/model/model_json.h"
#include "backend/service/api.h"
#include "backend/service/settings.h"
#include "common/files.h"
#include "common/logger.h"
#include "operations/frame_rows.h"
#include "operations/request_channel.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace orv {

namespace {

// Both tones' reference impedances get this same value before any signal plays.
constexpr float calibration_ref_impedance = 10000.0f;
// The factors are set only in sequential mode, ahead of the per-channel signal.
constexpr float sequential_t1_factor = 1.41f;
constexpr float sequential_t2_factor = 1.52f;
// In shared mode both tones play at this amplitude, whatever the channel's own amplitudes are.
constexpr float all_channels_amplitude = 0.2f;
// This is used when an amplitude key is absent, and in place of a near-zero amplitude during a
// calibration.
constexpr float default_amplitude = 0.06f;
constexpr float max_amplitude = 2.0f;
// t1 defaults to 10 Hz in both modes, while t2 defaults to 24000 Hz in sequential mode and 1500 Hz
// in shared mode.
constexpr unsigned default_t1_frequency = 10;
constexpr unsigned default_t2_frequency = 24000;
constexpr unsigned default_all_t2_frequency = 1500;

// "%f" gives six decimals; for example, 1.41f is stored as "1.410000".
std::string fixed(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

// Both bounds are inclusive: 1 and max_ptg2_frequency pass, while 0 fails.
bool usable_frequency(double hertz) {
    return hertz >= 1 && hertz <= max_ptg2_frequency;
}

// Whole hertz from a setting piece: decimal digits only.
std::optional<unsigned> parse_frequency(const std::string &text) {
    // The whole text must be consumed, so "400.0", "+400" and "-5" are refused, and an
    // out-of-range value fails through the error code.
    unsigned value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || !usable_frequency(value))
        return std::nullopt;
    return value;
}

// A channel's frequency: its text read as a number, rounded down.
std::optional<unsigned> channel_frequency(const model &channel, const char *key,
                                          unsigned fallback) {
    // A missing key falls back to the default, but present text that is unusable yields nullopt,
    // which refuses the calibration instead of using the default.
    const std::string *text = channel.find(key);
    if (!text)
        return fallback;
    const std::optional<float> value = parse_finite_float(*text);
    // The floor is checked before the cast: "0.9" floors to 0 and is refused, and "24000.9" gives
    // 24000.
    if (!value || !usable_frequency(std::floor(*value))) {
        log_message(std::string("\t") + key + " is not a usable frequency: " + log_excerpt(*text));
        return std::nullopt;
    }
    return static_cast<unsigned>(std::floor(*value));
}

std::optional<float> channel_amplitude(const model &channel, const char *key) {
    // A missing key gives 0.06; the accepted range is 0 to 2 inclusive, so 0 passes here.
    const std::string *text = channel.find(key);
    if (!text)
        return default_amplitude;
    const std::optional<float> value = parse_finite_float(*text);
    if (!value || *value < 0 || *value > max_amplitude) {
        log_message(std::string("\t") + key + " is not a usable amplitude: " + log_excerpt(*text));
        return std::nullopt;
    }
    return value;
}

std::string text_or_dash(const model &channel, const char *key) {
    const std::string *text = channel.find(key);
    return text ? log_excerpt(*text) : std::string("-");
}

// The calibration signal of one channel in sequential mode: an amplitude too
// small to measure with is raised to the default for the calibration only.
float calibration_amplitude(float amplitude) {
    // For example, a configured 0.00005 plays as 0.06 during the calibration, and end_with puts
    // 0.00005 back.
    return static_cast<double>(amplitude) < 0.0001 ? default_amplitude : amplitude;
}

struct tone_setup {
    unsigned t1_frequency = 0;
    unsigned t2_frequency = 0;
    float t1_amplitude = 0;
    float t2_amplitude = 0;
};

// The caller holds device_mutex. The result is 0, operation_refused, or the first nonzero code of
// a lookup or device step.
std::uint32_t calibrate_locked(amp::device &device, const model &request, api &service,
                               const measurement_timing &timing) {
    request_channel channel;
    if (const std::uint32_t code = find_request_channel(request, service, 1, channel))
        return code;
    // The position is used both as the channel index of each device call and as the bit of the
    // mask.
    const unsigned c = static_cast<unsigned>(channel.position);
    // The mode is read once, so the setup and the restore in end_with follow the same mode.
    const bool sequential = device.ptg2_sequential_support.load();

    log_message("\tfreqs: " + text_or_dash(channel.row, "t1_frequency") + " " +
                text_or_dash(channel.row, "t2_frequency"));
    log_message("\tampls: " + text_or_dash(channel.row, "t1_amplitude") + " " +
                text_or_dash(channel.row, "t2_amplitude"));
    // Only the mode in use reads its settings: the channel's own tones in
    // sequential mode, the frequencies common to all channels otherwise. A
    // broken setting of the mode in use is refused before the amplifier is
    // touched; one of the other mode plays no part.
    tone_setup configured;
    // This is filled only in shared mode and configured only in sequential mode; end_with reads
    // configured only when sequential.
    std::optional<std::pair<unsigned, unsigned>> all_frequencies;
    if (sequential) {
        const std::optional<unsigned> f1 =
            channel_frequency(channel.row, "t1_frequency", default_t1_frequency);
        const std::optional<unsigned> f2 =
            channel_frequency(channel.row, "t2_frequency", default_t2_frequency);
        const std::optional<float> a1 = channel_amplitude(channel.row, "t1_amplitude");
        const std::optional<float> a2 = channel_amplitude(channel.row, "t2_amplitude");
        if (!f1 || !f2 || !a1 || !a2)
            return operation_refused;
        configured = {*f1, *f2, *a1, *a2};
    } else {
        all_frequencies = get_ptg2_freqs(service);
        if (!all_frequencies)
            return operation_refused;
    }

    log_message("\tset ref imps");
    // A failure up to the signal returns directly, because the tones are not on yet.
    if (const std::uint32_t code =
            device.set_ptg2_ref_impedances(c, calibration_ref_impedance, calibration_ref_impedance))
        return code;

    if (sequential) {
        if (const std::uint32_t code =
                device.set_ptg2_factors(c, sequential_t1_factor, sequential_t2_factor))
            return code;
        if (const std::uint32_t code =
                device.set_ptg2_signal(c, configured.t1_frequency, configured.t2_frequency,
                                       calibration_amplitude(configured.t1_amplitude),
                                       calibration_amplitude(configured.t2_amplitude)))
            return code;
    } else if (const std::uint32_t code =
                   device.set_ptg2_signal_all(all_frequencies->first, all_frequencies->second,
                                              all_channels_amplitude, all_channels_amplitude)) {
        return code;
    }

    // From here on the channel's own signal is put back however the
    // calibration ends (sequential mode), and tones that were switched on are
    // switched off again when the amplifier fails a step.
    bool tones_on = false;
    // The result of restoring the signal is ignored, so the returned code stays that of the
    // failing step, or 0.
    const auto end_with = [&](std::uint32_t code) {
        if (code != 0 && tones_on)
            enable_ptg2(device, c, 0);
        if (sequential)
            device.set_ptg2_signal(c, configured.t1_frequency, configured.t2_frequency,
                                   configured.t1_amplitude, configured.t2_amplitude);
        return code;
    };

    log_message("\tenable ptg2");
    if (const std::uint32_t code = enable_ptg2(device, c, 1))
        return end_with(code);
    tones_on = true;

    timing.wait(timing.tones_settle);
    // Example: position 2 gives m = 0x4, so the mask is 0x400, or 0x444 in sequential mode.
    const amp::ptg2_calibration_mask mask = get_ptg2_calib_bitmask(c, sequential);
    if (const std::uint32_t code = device.start_ptg2_calibration(mask))
        return end_with(code);
    log_message("\tstart ptg2 calib");
    timing.wait(timing.calibration_start);

    bool done = false;
    // The device is polled at most calibration_polls times, a device error ends the loop at once,
    // and the wait comes only after an unanswered poll.
    for (int poll = 0; poll < timing.calibration_polls && !done; ++poll) {
        int state = 0;
        if (const std::uint32_t code = device.is_ptg2_calibration_done(mask, state))
            return end_with(code);
        done = state != 0;
        if (!done)
            timing.wait(timing.calibration_poll_interval);
    }
    if (!done) {
        log_message("ptg2 - bailing out due to max retries");
        enable_ptg2(device, c, 0);
        return operation_refused;
    }

    amp::ptg2_calibration_result results{};
    if (const std::uint32_t code = device.get_calibration_results(c, results))
        return end_with(code);
    // The tones are switched off before the results are stored, and clearing tones_on keeps
    // end_with from switching them off a second time; a failed switch-off still returns its code
    // and stores nothing.
    const std::uint32_t switched_off = enable_ptg2(device, c, 0);
    tones_on = false;
    if (switched_off != 0)
        return end_with(switched_off);
    log_message("calibration done!");

    // The change carries only the channel id and the written keys, so the channel's other columns
    // are left as they are.
    model row(channel.row.id);
    store_ptg2_results(results, row);
    service.transaction_queue.push(
        table_update(service.get_generic_model("channels"), row, request.id));
    log_message("ptg2 calibration result");
    log_model(row);
    // In sequential mode this also puts back the channel's configured signal.
    return end_with(0);
}

std::uint32_t write_lms_locked(amp::device &device, const model &request, api &service) {
    request_channel channel;
    if (const std::uint32_t code =
            find_request_channel(request, service, operation_unsupported, channel))
        return code;
    const std::string *enable_text = request.find("enable");
    // Only exactly "0" or "1" is accepted, and anything else is refused before the amplifier is
    // touched.
    if (!enable_text || (*enable_text != "0" && *enable_text != "1")) {
        log_message("writing lms data: enable is neither 0 nor 1 (" +
                    log_excerpt(enable_text ? *enable_text : std::string("missing")) + ")");
        return operation_refused;
    }
    const unsigned enable = *enable_text == "1" ? 1 : 0;
    log_message("writing lms data");
    // The row follows the amplifier: it says the tones are on only once the
    // amplifier has switched them.
    if (const std::uint32_t code =
            enable_ptg2(device, static_cast<unsigned>(channel.position), enable))
        return code;
    model change(channel.row.id);
    change.set("enabled_tones", std::to_string(enable));
    change.set("enabled_analyser", std::to_string(enable));
    service.transaction_queue.push(
        table_update(service.get_generic_model("channels"), std::move(change), request.id));
    return 0;
}

} // namespace

// Of the three values get_model fills, only the model code is passed on; a failure returns before
// the tones are touched.
std::uint32_t enable_ptg2(amp::device &device, unsigned position, unsigned enable) {
    int model_code = 0;
    std::string model_name;
    std::string frame_type;
    if (const std::uint32_t code = device.get_model(model_code, model_name, frame_type))
        return code;
    return device.enable_ptg2(model_code, position, enable);
}

std::optional<std::pair<unsigned, unsigned>> get_ptg2_freqs(api &service) {
    const model settings = get_settings(service);
    const std::string *text = settings.find("ptg2_freqs");
    if (!text)
        return std::pair<unsigned, unsigned>{default_t1_frequency, default_all_t2_frequency};
    log_message("Found override of ptg2 frequencies");
    log_message(log_excerpt(*text));
    std::vector<unsigned> frequencies;
    std::size_t begin = 0;
    // Pieces are split at blanks or tabs, and empty pieces are skipped. "400 2000" gives pieces at
    // 0..3 and 4..8, and the loop stops at begin 9.
    while (begin <= text->size()) {
        const std::size_t end = std::min(text->find_first_of(" \t", begin), text->size());
        if (end > begin) {
            const std::optional<unsigned> frequency =
                parse_frequency(text->substr(begin, end - begin));
            if (!frequency) {
                frequencies.clear();
                break;
            }
            frequencies.push_back(*frequency);
        }
        begin = end + 1;
    }
    // One number, three numbers, or any bad piece (which empties the list) all give nullopt.
    if (frequencies.size() != 2) {
        log_message("ptg2_freqs must be two frequencies of 1 to " +
                    std::to_string(max_ptg2_frequency) + " Hz separated by blanks or tabs");
        return std::nullopt;
    }
    return std::pair<unsigned, unsigned>{frequencies[0], frequencies[1]};
}

amp::ptg2_calibration_mask get_ptg2_calib_bitmask(unsigned position, bool sequential) {
    const amp::ptg2_calibration_mask m = 1u << position;
    return (m << 8) | (sequential ? m | (m << 4) : 0);
}

// Every value is written with fixed; enabled_tones and enabled_analyser are set to "0" because a
// calibration ends with the tones switched off.
void store_ptg2_results(const amp::ptg2_calibration_result &results, model &row) {
    const std::pair<const char *, float> keys[] = {
        {"t1_lower_threshold", results.t1_lower_threshold},
        {"t2_lower_threshold", results.t2_lower_threshold},
        {"t1_upper_threshold", results.t1_upper_threshold},
        {"t2_upper_threshold", results.t2_upper_threshold},
        {"t1_ref_impedance", results.t1_ref_impedance},
        {"t2_ref_impedance", results.t2_ref_impedance},
        {"t1_read_impedance", results.t1_read_impedance},
        {"t2_read_impedance", results.t2_read_impedance},
        {"t1_factor", results.t1_factor},
        {"t2_factor", results.t2_factor},
    };
    for (const auto &[key, value] : keys)
        row.set(key, fixed(value));
    log_message("ptg2 calibration result (raw)");
    const std::pair<const char *, float> lines[] = {
        {"t1_lower_threshold: ", results.t1_lower_threshold},
        {"t2_lower_threshold: ", results.t2_lower_threshold},
        {"t1_ref_threshold: ", results.t1_ref_impedance},
        {"t2_ref_threshold: ", results.t2_ref_impedance},
        {"t1_upper_threshold: ", results.t1_upper_threshold},
        {"t2_upper_threshold: ", results.t2_upper_threshold},
        {"t1_read_impedance: ", results.t1_read_impedance},
        {"t2_read_impedance: ", results.t2_read_impedance},
        {"t1_factor: ", results.t1_factor},
        {"t2_factor: ", results.t2_factor},
    };
    for (const auto &[label, value] : lines)
        log_message(label + fixed(value));
    row.set("last_calibrated", timestamp_now());
    row.set("enabled_tones", "0");
    row.set("enabled_analyser", "0");
}

// The lock is taken before the try, so it is held while an exception is logged and released on
// every return.
std::uint32_t calibrate_ptg2(const std::shared_ptr<amp::device> &device, const model &request,
                             api &service, const measurement_timing &timing) {
    log_message("calibrating pilot tones");
    std::lock_guard lock(device->device_mutex);
    try {
        return calibrate_locked(*device, request, service, timing);
    } catch (const std::exception &e) {
        log_message(std::string("calibrate_ptg2: ") + log_excerpt(e.what()));
        return operation_refused;
    }
}

// This follows the same locking and exception handling as calibrate_ptg2.
std::uint32_t write_lms_data(const std::shared_ptr<amp::device> &device, const model &request,
                             api &service) {
    std::lock_guard lock(device->device_mutex);
    try {
        return write_lms_locked(*device, request, service);
    } catch (const std::exception &e) {
        log_message(std::string("write_lms_data: ") + log_excerpt(e.what()));
        return operation_refused;
    }
}

} // namespace orv
