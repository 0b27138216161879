#pragma once
// Bounded waits for work an amplifier runs on its own after being told to:
// a measurement stage (an impedance sweep, a DC resistance measurement) and
// a pilot-tone calibration. An amplifier that keeps answering but never
// finishes must not hold a processing thread for ever.
#include <chrono>
#include <cstdint>
#include <functional>

#include "devices/device.h"

namespace orv::amp {

// A stage starts when its number is written to word 0 of block 6; word 5
// reads 0 while it runs and non-zero once it has finished.
inline constexpr param_block stage_command_block{6, 0, 0};
inline constexpr param_block stage_result_block{6, 5, 5};
inline constexpr std::chrono::milliseconds stage_poll_interval{500};
// Far longer than any sweep or calibration a device runs.
inline constexpr std::chrono::milliseconds stage_poll_limit{120000};

// A Mirel block read or write may answer "Parameter accepted" (6) and still
// have delivered its words or taken the write: both it and 0 count as done.
inline constexpr std::uint32_t status_parameter_accepted = 6;
constexpr bool block_transfer_done(std::uint32_t code) {
    return code == status_ok || code == status_parameter_accepted;
}

// How a wait sleeps; empty: std::this_thread::sleep_for.
using stage_sleep = std::function<void(std::chrono::milliseconds)>;

// Waits `interval`, then reads the stage result, again and again until it is
// non-zero (0), a read fails (its code; a read without its word is 1), or
// `limit` has passed without the stage ending (13). The first read waits too:
// the amplifier has only just been told to start.
std::uint32_t wait_for_stage_end(device &amplifier,
                                 std::chrono::milliseconds interval = stage_poll_interval,
                                 std::chrono::milliseconds limit = stage_poll_limit,
                                 const stage_sleep &sleep = {});

// Waits `interval`, then asks is_ptg2_calibration_done, again and again
// until `done` is non-zero (0), a poll fails (its code), or `limit` has
// passed (13).
std::uint32_t wait_for_ptg2_calibration(device &amplifier, ptg2_calibration_mask mask, int &done,
                                        std::chrono::milliseconds interval,
                                        std::chrono::milliseconds limit = stage_poll_limit);

} // namespace orv::amp
