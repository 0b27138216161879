/*
 * Reduces the channels' per-aspect levels and reasons to one level and reason on the frame, and
 * decides which parameter keys a monitor pass refreshes by itself. aggregate_channel_status reads
 * each aspect's level and reason columns from the channel rows, folds them with that aspect's rule
 * and writes the result on the frame. Both rules share one left-to-right fold that swaps in a
 * channel's level and reason whenever the rule's predicate says the new level replaces the current
 * one.
 */
#include "operations/status_aggregation.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <string_view>

namespace orv {

namespace {

// Folds from `current` in row order, taking the level and reason at the same index together. If
// the sizes differ in a release build, where the assert is gone, entries past the shorter list are
// ignored.
template <typename Replaces>
status_reason aggregate(const std::vector<std::int64_t> &levels,
                        const std::vector<std::string> &reasons, status_reason current,
                        Replaces replaces) {
    assert(levels.size() == reasons.size());
    const std::size_t count = std::min(levels.size(), reasons.size());
    for (std::size_t i = 0; i < count; ++i)
        if (replaces(current.first, levels[i]))
            current = {levels[i], reasons[i]};
    return current;
}

} // namespace

status_reason aggregate_status_reason(const std::vector<std::int64_t> &levels,
                                      const std::vector<std::string> &reasons) {
    // Any level replaces a 0, a 2 always replaces, and a 1 replaces only a 3. Example: levels
    // {3,1,2,1} with reasons {a,b,c,d} go 0 to (3,a) to (1,b) to (2,c); the last 1 cannot replace
    // the 2, so the result is (2,c). No rows give (0,"").
    return aggregate(levels, reasons, {0, ""}, [](std::int64_t current, std::int64_t level) {
        return current == 0 || level == 2 || (current == 3 && level == 1);
    });
}

status_reason aggregate_load_status_reason(const std::vector<std::int64_t> &levels,
                                           const std::vector<std::string> &reasons) {
    // The fold starts as unknown and no rule swaps a 3 in, so channels that are all unknown keep
    // (3,""). Example: {3,0,1} with {a,b,c} stays (3,"") at a, becomes (0,b), then (1,c) because a
    // 1 replaces a 0.
    return aggregate(levels, reasons, {3, ""}, [](std::int64_t current, std::int64_t level) {
        return level == 2 || (current == 0 && level == 1) ||
               (current == 3 && (level == 0 || level == 1));
    });
}

std::vector<std::int64_t> column_as_numbers(const std::vector<model> &rows,
                                            const std::string &key) {
    std::vector<std::int64_t> column;
    column.reserve(rows.size());
    for (const model &row : rows)
        column.push_back(row.get<long>(key));
    return column;
}

std::vector<std::string> column_as_strings(const std::vector<model> &rows, const std::string &key) {
    std::vector<std::string> column;
    column.reserve(rows.size());
    for (const model &row : rows)
        column.push_back(row.get_string(key));
    return column;
}

void aggregate_channel_status(const std::vector<model> &channels, model &frame) {
    for (const std::string aspect : {"amp", "load", "signal"}) {
        const std::vector<std::int64_t> levels =
            column_as_numbers(channels, "mon_" + aspect + "_status");
        const std::vector<std::string> reasons =
            column_as_strings(channels, "mon_" + aspect + "_reason");
        // Only the load aspect ranks unknown below no condition; amp and signal share the common
        // rule.
        const status_reason result = aspect == "load"
                                         ? aggregate_load_status_reason(levels, reasons)
                                         : aggregate_status_reason(levels, reasons);
        // The level is stored on the frame as decimal text.
        frame.set("mon_chs_" + aspect + "_status",
                  std::to_string(static_cast<std::uint64_t>(result.first)));
        frame.set("mon_chs_" + aspect + "_reason", result.second);
    }
}

bool is_non_live_param(bool mirel_device, const std::string &key) {
    static constexpr std::array<std::string_view, 29> live_keys = {"mon_amp_status",
                                                                   "mon_amp_reason",
                                                                   "mon_load_status",
                                                                   "mon_load_reason",
                                                                   "mon_signal_status",
                                                                   "mon_signal_reason",
                                                                   "mon_chs_signal_status",
                                                                   "mon_chs_signal_reason",
                                                                   "mon_chs_load_status",
                                                                   "mon_chs_load_reason",
                                                                   "mon_chs_amp_reason",
                                                                   "mon_chs_amp_status",
                                                                   "mon_frame_status",
                                                                   "mon_frame_reason",
                                                                   "mon_dirty_status",
                                                                   "mon_network_status",
                                                                   "t1_read_impedance",
                                                                   "t2_read_impedance",
                                                                   "temperature_psm",
                                                                   "temperature_slot",
                                                                   "temperature",
                                                                   "power_status",
                                                                   "mute",
                                                                   "actual_vpl_threshold",
                                                                   "fuse_actual_limit",
                                                                   "frame_name",
                                                                   "model_name",
                                                                   "name",
                                                                   "channel_names"};
    static constexpr std::array<std::string_view, 4> mirel_live_keys = {"attenuation", "gain",
                                                                        "threshold", "profile"};
    // A key in neither list counts as non-live, so any key not named here is treated as one that a
    // monitor pass leaves alone.
    if (std::find(live_keys.begin(), live_keys.end(), key) != live_keys.end())
        return false;
    if (mirel_device &&
        std::find(mirel_live_keys.begin(), mirel_live_keys.end(), key) != mirel_live_keys.end())
        return false;
    return true;
}

} // namespace orv
