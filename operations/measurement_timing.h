#pragma once
// How long the load measurements wait for an amplifier that works on its own
// after being told to: a measurement stage is polled until it ends (bounded,
// so an amplifier that keeps answering but never finishes cannot hold a
// processing thread), and a pilot-tone calibration gets fixed settling times
// and a fixed number of polls. Tests pass their own values and sleeper.
#include <chrono>
#include <functional>

namespace orv {

struct measurement_timing {
    std::chrono::milliseconds stage_poll_interval{500};
    std::chrono::milliseconds stage_poll_limit{120000};
    // From switching the pilot tones on to starting the calibration.
    std::chrono::milliseconds tones_settle{2000};
    // From starting the calibration to its first poll.
    std::chrono::milliseconds calibration_start{4000};
    std::chrono::milliseconds calibration_poll_interval{2000};
    int calibration_polls = 31;
    // Empty: std::this_thread::sleep_for.
    std::function<void(std::chrono::milliseconds)> sleep;

    void wait(std::chrono::milliseconds duration) const;
};

// The amplifier's own pace: 0.5 s stage polls (at most 120 s), a calibration
// of 2 s + 4 s + 31 polls 2 s apart.
const measurement_timing &standard_measurement_timing();

} // namespace orv
