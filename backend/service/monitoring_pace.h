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
// A round that starts this late is logged with what held it: well past a
// round that merely waited out its passes' budget on a loaded machine.
inline constexpr std::chrono::milliseconds monitoring_round_late_log{3000};
// A round waits for its passes this long at most, under the cycle so that its
// end is written back when the next one is due. A pass still running (an
// amplifier that has just gone silent waits out its time-outs) or not yet
// started (its Tesira server's passes all busy) goes on beside the next
// round, which leaves that amplifier out.
inline constexpr std::chrono::milliseconds monitoring_round_budget{750};
// An amplifier that counts as offline is tried again this long after its last
// try, instead of waiting out its time-outs every second.
inline constexpr std::int64_t offline_retry_interval_ms = 15000;

// Threads for the monitoring's syncs and the passes that still hear their
// amplifiers (lane_doubt_after): a live pass takes milliseconds, so this
// many keep the rounds of a large project on time.
inline constexpr std::size_t monitoring_lane_threads = 256;
// A pass that finds its amplifier silent keeps its thread for the time-outs
// (a second for a Mirel amplifier, 8 s for a Tesira command). Once it has
// heard no reply for this long (since its start or its last reply) it no
// longer counts against the lane's threads above: the live passes queued
// behind it get threads of their own, whatever number of amplifiers or
// servers fall silent at once (a switch that fails). A pass that keeps
// hearing replies counts however long it runs: on a machine whose cores are
// all busy, more threads would not make it faster. Well over the time one
// reply takes on a loaded machine, and short beside the pace.
inline constexpr std::chrono::milliseconds lane_doubt_after{250};
// The monitoring lane's threads at most, those waiting out silences
// included: a hung Tesira server holds at most
// passes_per_tesira_server_in_doubt of them for its first time-out, a silent
// Mirel amplifier one for its second, so this covers 1,500 amplifiers falling
// silent at once beside live ones.
inline constexpr std::size_t monitoring_lane_thread_bound = 2048;
// Threads a lane grew past its capacity for end once they have found no
// work for this long: after a switch has failed, the lane shrinks back.
inline constexpr std::chrono::milliseconds lane_idle_end{10000};
// Passes of the amplifiers behind one Tesira server at once that still hear
// it (lane_doubt_after): the others wait in the queue without a thread (and
// find the server silent, failing at once, if it has hung).
inline constexpr std::size_t passes_per_tesira_server = 16;
// Passes that have heard nothing for lane_doubt_after do not count against
// that: they may be blocks that do not answer while the server answers the
// others, whose passes must not wait out those time-outs. Passes of one server at
// once, those in doubt included: what a hung server holds at most while its
// first time-outs run, however many amplifiers it hosts.
inline constexpr std::size_t passes_per_tesira_server_in_doubt = 64;
// Threads for the retries of amplifiers that count as offline that still
// hear them (lane_doubt_after): their time-outs are waited out here, where
// live passes never need a thread.
inline constexpr std::size_t retry_lane_threads = 16;
// The retry lane's threads at most: the retries of the silent blocks of
// servers that answer run side by side, each waiting out its own time-out.
inline constexpr std::size_t retry_lane_thread_bound = 256;
// Retries of one Tesira server's amplifiers at once while the server itself
// counts as silent: one of them probes it, and the others, queued behind it,
// follow the probe's verdict (they fail at once while it stays silent). The
// retries of a server that answers are not limited so: its amplifiers that
// do not are tried side by side.
inline constexpr std::size_t retries_per_tesira_server = 1;

// A frame request waits this long at most for the devices a load owes it:
// a rebuild makes its devices side by side, and a silent Tesira server holds
// its device for the whole login dialogue (30 s) and the version reads after.
inline constexpr std::chrono::seconds rebuild_wait_limit{45};

} // namespace orv
