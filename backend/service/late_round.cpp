/*
 * Gathers what delayed a monitoring round, from its sync's queueing to the next round's start, and
 * formats it into one log line. queued resets every field; held_by, woke and looked accumulate
 * into it; line only reads it.
 */
#include "backend/service/late_round.h"

#include <algorithm>

namespace orv {

namespace {

std::string ms_text(late_round::clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

} // namespace

void late_round::queued(int sync_id, clock::time_point now) {
    *this = late_round();
    last_sync_ = sync_id;
    last_queued_ = now;
}

void late_round::held_by(int sync_id, const std::string &status) {
    held_by_ = sync_id;
    held_status_ = status;
    ++looks_held_;
}

void late_round::woke(clock::duration overslept) {
    most_overslept_ = std::max(most_overslept_, overslept);
}

void late_round::looked(clock::duration took) {
    longest_look_ = std::max(longest_look_, took);
}

std::string late_round::line(clock::duration late, clock::time_point now,
                             const std::string &elsewhere) const {
    std::string text = "Monitoring round starts " + ms_text(late) + " late: ";
    if (looks_held_ == 0) {
        text += "no round was under way";
    } else {
        text += "the last round's sync (request " + std::to_string(held_by_) + ") read \"" +
                held_status_ + "\" at " + std::to_string(looks_held_) + " looks";
        // The time since queueing is shown only when the held sync is the one last queued; a zero
        // id means none was.
        if (held_by_ == last_sync_ && last_sync_ != 0)
            text += ", " + ms_text(now - last_queued_) + " after it was queued";
    }
    text += "; the monitor thread woke " + ms_text(most_overslept_) +
            " late at most, a look at the requests took " + ms_text(longest_look_) + " at most; " +
            elsewhere;
    return text;
}

} // namespace orv
