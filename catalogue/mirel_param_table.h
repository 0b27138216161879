#pragma once
// The parameter table of Mirel amplifiers: 143 rows over 42 keys, 35 of them
// re-read by every monitoring pass. The same rows serve every Mirel model and
// dictionary version.
#include <vector>

#include "catalogue/param_descriptor.h"

namespace orv::amp {

struct mirel_param_row {
    param_descriptor descriptor;
    bool live = false; // also in live_params
};

// Every row in table order, built once per process (thread-safe) and never
// changed afterwards.
const std::vector<mirel_param_row> &mirel_param_rows();

// The profile lookup {0,2} {1,6} {2,9} {3,10} {4,11} {5,12} of the "profile" rows.
const lookup<unsigned, unsigned short> &mirel_profile_lookup();

// The list-filling step of a Mirel device's build_param_table: appends every
// row to `all_params` in table order, and each live row to `live_params` just
// before it goes to `all_params`. The device empties both lists first and
// holds its params_mutex throughout.
void append_mirel_param_rows(std::vector<param_descriptor> &all_params,
                             std::vector<param_descriptor> &live_params);

} // namespace orv::amp
