// orv::model::merge and the two domain rules that keep related channel values
// consistent. The arithmetic is single precision and the build keeps it free
// of fused multiply-adds (-ffp-contract=off): the stored texts are compared
// with the amplifier's own values to the last printed decimal.
#include "backend/model/model.h"

#include <bit>
#include <climits>
#include <cmath>

#include <boost/lexical_cast.hpp>

namespace orv {

namespace {

// Below this drive level the amplifier's voltage-peak limiter cannot work.
constexpr double minimum_drive_level = 17.8;

void apply_minimum_drive_level(model &row) {
    if (!row.has("flexi_desired_vpl"))
        return;
    const float level = row.get<float>("flexi_desired_vpl");
    // Compared widened to double, so a stored "17.8" (17.799999 as a float)
    // is rewritten as "17.800000" too.
    if (static_cast<double>(level) < minimum_drive_level)
        row.set("flexi_desired_vpl", minimum_drive_level);
}

// Sensitivity 0..511 spans the gain range of the frame family: 3.203667 to
// 54.303669 dB on Mirel frames, -1.096333 to 50.003670 dB behind Tesira.
void apply_gain_sensitivity(model &row, const model &incoming) {
    if (!row.has("frame_type") || !(row.has("gain") || row.has("sensitivity")))
        return;
    const float base = row.equals("frame_type", "tesira") ? 25.3f : 21.0f;
    const float offset = 39.203667f - base;
    const float a = 15.0f - offset;
    // The amplifier's constant is the float with these bits (-36.100002), not
    // the float nearest to -36.1.
    const float b = std::bit_cast<float>(0xC2106667u) - offset;

    if (incoming.has("gain")) {
        const float gain = row.get_float_or("gain", -a);
        const float x = ((a + gain) / (a - b)) * 511.0f + 0.0f;
        const float rounded = x + 0.5f;
        // An absurd gain ("1e30", "inf") has no sensitivity; converting it
        // would be undefined, so it fails like any value that does not convert.
        if (!std::isfinite(rounded) || rounded >= 2147483648.0f || rounded <= -2147483649.0f)
            throw boost::bad_lexical_cast();
        row.set("sensitivity", static_cast<int>(rounded));
    } else if (incoming.has("sensitivity")) {
        const float sensitivity = row.get<float>("sensitivity");
        row.set("gain", (a - b) * (sensitivity / 511.0f) - a);
    }
}

} // namespace

void model::merge(const model &incoming, std::vector<std::string> *changed) {
    if (&incoming != this)
        copy_attributes(incoming, changed, false);
    apply_minimum_drive_level(*this);
    apply_gain_sensitivity(*this, incoming);
}

} // namespace orv
