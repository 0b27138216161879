#pragma once
// What holds a monitoring round back, gathered by the monitor thread while
// the round is due, for the line it logs when the round starts more than
// `monitoring_round_late_log` late: the last round's sync still under way
// (queued in its lane, running, or its end not yet written back), the
// monitor thread itself waking late, or its looks at `requests` waiting for
// the table.
#include <chrono>
#include <string>

namespace orv {

class late_round {
public:
    using clock = std::chrono::steady_clock;

    // A round's sync was queued now: what held the next one starts afresh.
    void queued(int sync_id, clock::time_point now);
    // A look found the sync `sync_id` under way, its row reading `status`.
    void held_by(int sync_id, const std::string &status);
    // A pause of the monitor thread ended `overslept` past its time.
    void woke(clock::duration overslept);
    // A look at `requests` took `took`.
    void looked(clock::duration took);

    // The log line for a round due `late` ago that starts now; `elsewhere`
    // tells of the lanes and the write-backs waiting.
    std::string line(clock::duration late, clock::time_point now,
                     const std::string &elsewhere) const;

private:
    int last_sync_ = 0;
    clock::time_point last_queued_{};
    int held_by_ = 0;
    std::string held_status_;
    int looks_held_ = 0;
    clock::duration most_overslept_{};
    clock::duration longest_look_{};
};

} // namespace orv
