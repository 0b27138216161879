#pragma once
// Comparing rows read from a device with the stored rows of the same frame.
#include "backend/model/model.h"
#include "backend/model/model_compare.h"

#include <vector>

namespace orv {

// How far a value read back may drift from the stored one and still count as
// unchanged: the amplifier reports some values in coarser steps than the
// page enters them.
const tolerance_map &change_tolerances();

// Compares every attribute of each read row with the stored row at the same
// position (frame first, then the channels). Differing keys are logged and
// get the stored text on `diff`; a key the stored row lacks counts as a
// difference. Lists of different length count as different (only the common
// positions are compared).
bool has_changes_differ(const std::vector<model> &read, const std::vector<model> &stored,
                        model &diff);

} // namespace orv
