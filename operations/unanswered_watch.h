#pragma once
// Whether an amplifier has left an exchange unanswered: the exchange answered
// 13 (no attempt answered), or the device counted one left unanswered (a
// Mirel amplifier that gave no reply, a Tesira server that gave no reply or
// no connection). An error reply is an answer: it counts towards offline as
// the device's streak says, never as silence. Each unanswered exchange waits
// out the transport's retries, so the work that finds one ends there instead
// of waiting out every further read as well.
#include "devices/device.h"

#include <cstdint>

namespace orv {

class unanswered_watch {
public:
    explicit unanswered_watch(const amp::device &device)
        : device_(device), seen_(device.unanswered_exchanges.load()) {}

    // After an exchange that answered `code` (and, without one, after any
    // exchange): true when it, or any exchange since the last look, went
    // unanswered.
    bool found(std::uint32_t code = amp::status_ok) {
        const std::uint32_t unanswered = device_.unanswered_exchanges.load();
        const bool counted = unanswered != seen_;
        seen_ = unanswered;
        return code == amp::status_no_reply || counted;
    }

private:
    const amp::device &device_;
    std::uint32_t seen_;
};

} // namespace orv
