#pragma once
// Whether an amplifier has left an exchange unanswered: the exchange answered
// 13 (no attempt answered), or the device counted a failure (its timeout
// streak rose: a Mirel device counts every exchange without an answer, a
// Tesira device every failed monitor read). Each unanswered exchange waits out
// the transport's retries, so the work that finds one ends there instead of
// waiting out every further read as well.
#include "devices/device.h"

#include <cstdint>

namespace orv {

class unanswered_watch {
public:
    explicit unanswered_watch(const amp::device &device)
        : device_(device), streak_(device.timeout_streak.load()) {}

    // After an exchange that answered `code` (and, without one, after any
    // exchange): true when it, or any exchange since the last look, went
    // unanswered.
    bool found(std::uint32_t code = amp::status_ok) {
        const std::uint32_t streak = device_.timeout_streak.load();
        const bool counted = streak > streak_;
        streak_ = streak; // a success may have reset it
        return code == amp::status_no_reply || counted;
    }

private:
    const amp::device &device_;
    std::uint32_t streak_;
};

} // namespace orv
