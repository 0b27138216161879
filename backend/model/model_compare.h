#pragma once
// Comparing rows: the tolerant value comparison, the per-attribute diff that
// finds what must be written to an amplifier, the attribute filter of list
// routes and the test whether a frame or channel row is bound to a device.
#include "backend/model/model.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orv {

// Attribute name -> tolerance. An attribute it does not name, and every
// attribute when there is no map, uses default_tolerance.
using tolerance_map = std::unordered_map<std::string, float>;
constexpr float default_tolerance = 0.005f;

// Equal bytes, or both texts start with a number (std::stof) and the numbers
// differ by strictly less than the tolerance. Anything that does not convert,
// and NaN, compares unequal.
bool values_equal(const std::string &a, const std::string &b, float tolerance);

// For each attribute of `first`: missing from `second` counts as a difference
// (nothing logged or recorded); a value that differs is logged
// "DIFF: <name> (<first>, <second>)" and `second`'s text is set on `diff`.
// Attributes only `second` has are not looked at. True when anything differed.
bool diff_models(const model &first, const model &second, model &diff,
                 const tolerance_map *tolerances = nullptr);

// Copies of the rows whose attribute equals `text` exactly, in list order.
std::vector<model> filter_models(const std::vector<model> &rows, std::string_view name,
                                 std::string_view text);

// A non-empty `device_id`. A row without one but with an `__origin__` other
// than "esp" (a discovered frame that lost its device) is logged.
bool is_associated(const model &row);

} // namespace orv
