/*
 * Compares rows attribute by attribute. values_equal decides a single attribute: identical text
 * first, then a float comparison within a tolerance. diff_models walks the first row, picks each
 * attribute's tolerance, and copies the second row's differing texts into `diff`. filter_models
 * and is_associated are plain tests over a list of rows or a single row.
 */
#include "backend/model/model_compare.h"

#include "backend/model/model_json.h"
#include "common/logger.h"

#include <cmath>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace orv {

bool values_equal(const std::string &a, const std::string &b, float tolerance) {
    if (a == b)
        return true;
    float x = 0;
    float y = 0;
    // std::stof reads a leading number and ignores what follows, so "1.000" and "1.004abc" are
    // equal at the default tolerance of 0.005.
    try {
        x = std::stof(a);
        y = std::stof(b);
    } catch (const std::logic_error &) { // invalid_argument, out_of_range
        return false;
    }
    return tolerance > std::fabs(x - y);
}

bool diff_models(const model &first, const model &second, model &diff,
                 const tolerance_map *tolerances) {
    bool differs = false;
    // Rows from outside can be long; look names up through an index then.
    std::unordered_map<std::string_view, const std::string *> index;
    // With two rows of 40 attributes each, 40 * 40 = 1600 exceeds 1024, so `second` is indexed
    // once instead of being scanned 40 times.
    const bool indexed = first.size() * second.size() > 1024;
    if (indexed)
        for (const auto &[name, text] : second.attributes())
            index.emplace(name, &text);
    for (const auto &[name, text] : first.attributes()) {
        float tolerance = default_tolerance;
        if (tolerances != nullptr) {
            const auto it = tolerances->find(name);
            if (it != tolerances->end())
                tolerance = it->second;
        }
        const std::string *other = nullptr;
        if (indexed) {
            const auto it = index.find(name);
            other = it == index.end() ? nullptr : it->second;
        } else {
            other = second.find(name);
        }
        if (other == nullptr) {
            differs = true;
            continue;
        }
        if (values_equal(text, *other, tolerance))
            continue;
        log_message("DIFF: " + log_excerpt(name) + " (" + logged_value(name, text) + ", " +
                    logged_value(name, *other) + ")");
        // set replaces any text `diff` already holds under this name, and leaves `diff`'s other
        // attributes as they are.
        diff.set(name, *other);
        differs = true;
    }
    return differs;
}

std::vector<model> filter_models(const std::vector<model> &rows, std::string_view name,
                                 std::string_view text) {
    std::vector<model> matching;
    for (const model &row : rows)
        if (row.equals(name, text))
            matching.push_back(row);
    return matching;
}

bool is_associated(const model &row) {
    const std::string *device = row.find("device_id");
    if (device != nullptr && !device->empty())
        return true;
    const std::string *origin = row.find("__origin__");
    // The row is logged only when it has an `__origin__` other than "esp"; a row with no
    // `__origin__` is unassociated without any log line.
    if (origin != nullptr && *origin != "esp")
        log_message("model id: " + log_excerpt(row.get_string_or("id", "")) +
                    " has origin:" + log_excerpt(*origin) + " but no device-id?");
    return false;
}

} // namespace orv
