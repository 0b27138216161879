#pragma once
// The monitoring's pace, and how long the work around it may wait: each
// setting with the reason for its value. docs/architecture.md (Threads) tells
// how they work together.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orv {

// A round of monitor passes starts once a second: a row's status is about a
// second old at most.
inline constexpr std::chrono::milliseconds monitor_cycle{1000};
// A round still running when the next is due is looked at again this soon,
// so that the next one starts on time rather than a whole cycle late.
inline constexpr std::chrono::milliseconds monitor_look_again{50};
// A round waits for its passes this long at most, under the cycle so that its
// end is written back when the next one is due. A pass still running (an
// amplifier that has just gone silent waits out its time-outs) or not yet
// started (its Tesira server's passes all busy) goes on beside the next
// round, which leaves that amplifier out.
inline constexpr std::chrono::milliseconds monitoring_round_budget{750};
// An amplifier that counts as offline is tried again this long after its last
// try, instead of waiting out its time-outs every second.
inline constexpr std::int64_t offline_retry_interval_ms = 15000;

// Threads for the monitoring's syncs and live passes. A pass that finds its
// amplifier silent keeps its thread for the time-outs (a second for a Mirel
// amplifier, 8 s for a Tesira command): enough for the passes of hundreds of
// amplifiers falling silent at once beside the live ones, and bounded, so
// that a large project does not start threads without end.
inline constexpr std::size_t monitoring_lane_threads = 256;
// Live passes of the amplifiers behind one Tesira server at once: a server
// that hangs holds no more threads than this while its first time-outs run,
// however many amplifiers it hosts (its other passes wait in the queue, and
// find it silent once those end).
inline constexpr std::size_t passes_per_tesira_server = 16;
// Threads for the retries of amplifiers that count as offline: their
// time-outs are waited out here, where live passes never need a thread.
inline constexpr std::size_t retry_lane_threads = 16;
// Retries of one Tesira server's amplifiers at once: a silent server is
// probed by one of them, and the others, which fail at once while it is
// silent, follow the probe's verdict.
inline constexpr std::size_t retries_per_tesira_server = 1;

// A frame request waits this long at most for the devices a load owes it:
// a rebuild makes its devices side by side, and a silent Tesira server holds
// its device for the whole login dialogue (30 s) and the version reads after.
inline constexpr std::chrono::seconds rebuild_wait_limit{45};

} // namespace orv
