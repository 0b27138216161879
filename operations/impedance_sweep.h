#pragma once
// The impedance sweep of one amplifier channel: the amplifier measures the
// channel's complex impedance at 148 frequencies and the DC resistance of its
// load, and the result becomes a new row of `impedance_sweeps`:
// {timestamp, channel_id, reals, imags, abs, dc_resistance}, the lists 148
// "%f" numbers joined by single blanks. The row carries no id: the
// transactor inserts it and the table numbers it.
//
// The amplifier is driven through raw words. Block 6: word 0 starts a stage
// (3 the sweep, 2 the DC measurement), words 1..4 select the channel, word 5
// is the stage result (non-zero once finished). Block 4: word 3 + 375c the
// cable resistance of channel c, word 369 + 375c gets 1.0 before a sweep,
// words 1536..1539 the DC resistances, 1540 + 296c .. 1835 + 296c the 148
// real then 148 imaginary parts of channel c. Floats travel as their IEEE-754
// bit patterns.
#include "backend/model/model.h"
#include "devices/device.h"
#include "operations/measurement_timing.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orv {

class api;

inline constexpr std::size_t impedance_points = 148;
inline constexpr std::size_t impedance_words = 2 * impedance_points;
inline constexpr std::size_t param_read_chunk = 50;

// The block cut into consecutive blocks of `chunk_size` words, the last one
// shorter when the size does not divide; a block no larger than one chunk
// stays whole.
std::vector<amp::param_block> gen_chunks(const amp::param_block &block, std::size_t chunk_size);

// The block's words, read in chunks of 50. On failure (the first failing
// chunk's code, or 1 when a chunk came back short) `words` is left alone.
std::uint32_t read_chunks(amp::device &device, const amp::param_block &block,
                          std::vector<std::uint32_t> &words);

// Starts a stage and waits, bounded by the timing, until it has finished.
std::uint32_t run_stage(amp::device &device, std::uint32_t stage, const measurement_timing &timing);

// Selects channel `position`, writes 1.0 and the row's `t1_cable_resistance`.
std::uint32_t init_impedance_sweep(amp::device &device, const model &channel, int position);

// The 296 impedance values of channel `position`.
std::uint32_t get_impedances(amp::device &device, int position, std::vector<float> &values);

// Init, stage 3, then the 296 values.
std::uint32_t sweep_impedance(amp::device &device, const model &channel, int position,
                              std::vector<float> &values, const measurement_timing &timing);

// The four DC resistances.
std::uint32_t get_dcresistance(amp::device &device, std::vector<float> &values);
// Stage 2, then the four DC resistances.
std::uint32_t measure_dc_resistance(amp::device &device, std::vector<float> &values,
                                    const measurement_timing &timing);

// Writes `reals`, `imags` and `abs` (hypot in single precision) into the row;
// false, nothing written, unless there are exactly 296 values.
bool parse_impedance_data(const std::vector<float> &values, model &row);

// {device_id, frame_id, channel_id}: sweeps the channel and queues the new
// row. 1 when the channel is not one of the frame's four, when
// `t1_cable_resistance` is missing or no number, or when the amplifier
// delivers the wrong number of words; otherwise the device's code. Holds the
// device's `device_mutex` throughout: the stage and selection words are one
// set per amplifier, so two sweeps at once would store one channel's data
// under the other's id.
std::uint32_t
perform_impedance_sweep(const std::shared_ptr<amp::device> &device, const model &request,
                        api &service,
                        const measurement_timing &timing = standard_measurement_timing());

// "Payload size: N\n", each value in six significant digits followed by a
// blank, then "\n***\n": how device values are logged.
std::string payload_to_text(const std::vector<float> &values);

// Each value "%f", joined by single blanks; "" for none.
std::string join_floats(const std::vector<float> &values);

} // namespace orv
