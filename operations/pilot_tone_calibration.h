#pragma once
// Pilot-tone load supervision of one amplifier channel: the calibration of
// its two tones (t1, t2), whose ten results land in the channel row, and the
// switch that turns the channel's tones and analyser on or off.
//
// Channel keys read: `t1_frequency`, `t2_frequency` (defaults 10 and 24000),
// `t1_amplitude`, `t2_amplitude` (default 0.06). Written by a calibration:
// `t1_lower_threshold`, `t2_lower_threshold`, `t1_upper_threshold`,
// `t2_upper_threshold`, `t1_ref_impedance`, `t2_ref_impedance`,
// `t1_read_impedance`, `t2_read_impedance`, `t1_factor`, `t2_factor` ("%f"),
// `last_calibrated`, and `enabled_tones` / `enabled_analyser` "0". The
// setting `ptg2_freqs` ("400 2000") replaces the frequencies 10 and 1500 that
// an amplifier without sequential calibration is calibrated at.
#include "backend/model/model.h"
#include "devices/device.h"
#include "operations/measurement_timing.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace orv {

class api;

// Pilot-tone frequencies are whole hertz within the audio band.
inline constexpr unsigned max_ptg2_frequency = 48000;

// Switches channel `position`'s tones and analyser on (1) or off (0); the
// amplifier's model code is read first.
std::uint32_t enable_ptg2(amp::device &device, unsigned position, unsigned enable);

// The frequencies of a calibration without sequential support: (10, 1500),
// or the `ptg2_freqs` setting's two numbers. nullopt (logged) when the setting
// holds anything but two whole frequencies up to max_ptg2_frequency.
std::optional<std::pair<unsigned, unsigned>> get_ptg2_freqs(api &service);

// The calibrations of channel `position` (0..3): 0x100 << c, or in
// sequential mode 0x111 << c.
amp::ptg2_calibration_mask get_ptg2_calib_bitmask(unsigned position, bool sequential);

// Writes the ten result keys, `last_calibrated`, `enabled_tones` "0" and
// `enabled_analyser` "0" into the row, and logs the raw results.
void store_ptg2_results(const amp::ptg2_calibration_result &results, model &row);

// {device_id, frame_id, channel_id}: calibrates the channel's pilot tones and
// queues the results for the channel row. Holds the device's `device_mutex`
// for the whole run (about 6 s to 68 s). 1 when the channel is not one of
// the frame's four, a frequency, amplitude or `ptg2_freqs` is not usable, or
// the amplifier never reports completion; otherwise the device's code.
std::uint32_t calibrate_ptg2(const std::shared_ptr<amp::device> &device, const model &request,
                             api &service,
                             const measurement_timing &timing = standard_measurement_timing());

// {device_id, frame_id, channel_id, enable}: switches the channel's tones and
// analyser; once the amplifier has taken it, `enabled_tones` and
// `enabled_analyser` of the channel row follow. 0xFFFFFFFF when the channel
// is not one of the frame's, 1 when `enable` is neither "0" nor "1" or the
// frame does not have four channels.
std::uint32_t write_lms_data(const std::shared_ptr<amp::device> &device, const model &request,
                             api &service);

} // namespace orv
