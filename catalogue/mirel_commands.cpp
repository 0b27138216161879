/*
 * Builds the query and setting texts of a Mirel row from its address, and turns an attribute text
 * into the values part of a setting. mirel_index_text feeds both text builders, and
 * mirel_single_value_text produces the text that mirel_setting_text puts after the blank.
 */
#include "catalogue/mirel_commands.h"

#include <cmath>
#include <cstdio>

#include "catalogue/value_text.h"
#include "common/logger.h"

namespace orv::amp {

std::string mirel_index_text(const param_descriptor &row, const mirel_param_address &address) {
    std::string index = address.index_format;
    if (!row.is_channel_row()) {
        return index;
    }
    // Only the first "%d" is replaced, by the 1-based channel: channel 2 with "#%d" gives "#3",
    // and an index format of "" stays empty.
    const auto placeholder = index.find("%d");
    if (placeholder != std::string::npos) {
        index.replace(placeholder, 2, std::to_string(row.channel + 1));
    }
    return index;
}

std::string mirel_query_text(const param_descriptor &row, const mirel_param_address &address) {
    return address.command + "?" + mirel_index_text(row, address);
}

std::string mirel_setting_text(const param_descriptor &row, const mirel_param_address &address,
                               const std::string &values) {
    return address.command + "=" + mirel_index_text(row, address) + " " + values;
}

std::uint32_t mirel_single_value_text(const param_descriptor &row,
                                      const mirel_param_address &address, const std::string &text,
                                      std::string &values) {
    char buffer[64];
    if (address.value_is_int != 0) {
        std::uint32_t word = 0;
        if (try_to_raw_value(row, text, word) != 0) {
            return 1;
        }
        // The unsigned word is printed as signed, so word 4294967295 becomes "-1".
        std::snprintf(buffer, sizeof buffer, "%d", static_cast<std::int32_t>(word));
        values = buffer;
        return 0;
    }
    float value = 0;
    try {
        // stof skips leading blanks and reads only a leading number, so "1.5V" gives 1.5; it
        // throws when there is no number or it overflows.
        value = std::stof(text);
    } catch (const std::exception &error) {
        log_message("Cannot write " + row.key + ": value is no decimal number (" +
                    std::string(error.what()) + ")");
        return 1;
    }
    // stof accepts "nan" and "inf", which this check refuses.
    if (!std::isfinite(value)) {
        log_message("Cannot write " + row.key + ": value is not a finite number");
        return 1;
    }
    // "3" becomes "3.00".
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
    values = buffer;
    return 0;
}

} // namespace orv::amp
