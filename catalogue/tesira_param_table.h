#pragma once
// The parameter table of an amplifier behind a Tesira server: for every frame
// and channel attribute the backend moves between the model and the
// amplifier, the raw word that holds it (block type and word index), its
// scope, whether the backend ever writes it, and its value conversion.
#include <vector>

#include "catalogue/param_descriptor.h"

namespace orv::amp {

struct tesira_param_rows {
    // Every row, in table order: 141 rows, or 137 without the four
    // t2_cable_resistance rows of dictionary versions before 18.0.
    std::vector<param_descriptor> all;
    // The 19 rows monitoring reads again on every pass, in table order.
    std::vector<param_descriptor> live;
};

// The rows with or without the t2_cable_resistance rows. Both sets are built
// once per process, on first use, whichever thread asks first.
const tesira_param_rows &tesira_param_table(bool with_t2_cable_resistance);

// The dictionary version from which the t2_cable_resistance rows exist and
// pilot-tone calibration runs sequentially.
inline constexpr float tesira_t2_cable_resistance_version = 18.0f;

} // namespace orv::amp
