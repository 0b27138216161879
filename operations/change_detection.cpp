/*
 * Decides whether rows read back from a device differ from their stored rows. Each pair at the
 * same position goes through diff_models with one fixed table of per-key tolerances, and a marker
 * line is logged when anything differs.
 */
#include "operations/change_detection.h"

#include "common/logger.h"

#include <algorithm>

namespace orv {

const tolerance_map &change_tolerances() {
    // Built on the first call, with thread-safe static initialisation, and shared by every later
    // comparison.
    static const tolerance_map tolerances = {
        {"attenuation", 0.125f},          {"t1_cable_resistance", 0.0005f},
        {"t2_cable_resistance", 0.0005f}, {"t1_upper_threshold", 0.0005f},
        {"t2_upper_threshold", 0.0005f},  {"t1_lower_threshold", 0.0005f},
        {"t2_lower_threshold", 0.0005f},  {"t1_ref_impedance", 0.0005f},
        {"t2_ref_impedance", 0.0005f},    {"t1_frequency", 0.0005f},
        {"t2_frequency", 0.0005f},        {"t1_factor", 0.0005f},
        {"t2_factor", 0.0005f},           {"fuse_current_limit", 0.05f},
        {"fuse_actual_limit", 0.05f},     {"threshold", 0.05f},
        {"flexi_desired_vpl", 0.05f},     {"actual_vpl_threshold", 0.05f},
    };
    return tolerances;
}

bool has_changes_differ(const std::vector<model> &read, const std::vector<model> &stored,
                        model &diff) {
    // Seeded before the loop so that a length mismatch still answers true when every common pair
    // matches. Each common pair is compared anyway, so `diff` gathers all differing keys.
    bool differs = read.size() != stored.size();
    const std::size_t common = std::min(read.size(), stored.size());
    for (std::size_t i = 0; i < common; ++i)
        if (diff_models(read[i], stored[i], diff, &change_tolerances()))
            differs = true;
    if (differs)
        log_message("**DETECTED DIFF");
    return differs;
}

} // namespace orv
