#pragma once
// The frame's view of its channels: one level and reason per aspect
// (amplifier, load, signal) from the four channels' own.
#include "backend/model/model.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orv {

using status_reason = std::pair<std::int64_t, std::string>;

// Amplifier and signal aspects: a fault (2) outranks a warning (1), which
// outranks unknown (3), which outranks no condition (0). Among equals a later
// fault or a later 0 wins; the first warning and the first unknown stay.
status_reason aggregate_status_reason(const std::vector<std::int64_t> &levels,
                                      const std::vector<std::string> &reasons);
// Load aspect: 2 > 1 > 0 > 3; a later fault wins, otherwise the first of a
// level stays; all channels unknown give 3 with no reason.
status_reason aggregate_load_status_reason(const std::vector<std::int64_t> &levels,
                                           const std::vector<std::string> &reasons);

// The attribute of every row, in row order; a missing attribute or a text
// that is not an integer throws.
std::vector<std::int64_t> column_as_numbers(const std::vector<model> &rows, const std::string &key);
std::vector<std::string> column_as_strings(const std::vector<model> &rows, const std::string &key);

// Writes `mon_chs_<aspect>_status` and `_reason` on the frame for the
// aspects amp, load and signal.
void aggregate_channel_status(const std::vector<model> &channels, model &frame);

// Whether a monitor pass does not refresh this key by itself (so a change of
// it, seen while the amplifier reports changed settings, means the project is
// no longer in sync). Mirel amplifiers also refresh attenuation, gain,
// threshold and profile.
bool is_non_live_param(bool mirel_device, const std::string &key);

} // namespace orv
