/*
 * Converts between attribute texts and raw parameter values according to a row's conversion, in
 * both directions, and normalises number texts. to_raw_value and from_raw_value do the conversion
 * and let library exceptions through. try_to_raw_value and try_from_raw_value wrap them, turning
 * any exception into code 1 with a log line naming the row. canonical_number_text only checks a
 * number text and rewrites it.
 */
#include "catalogue/value_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/logger.h"

namespace orv::amp {
namespace {

// Combines lambdas into one visitor, so std::visit picks the branch by the variant's alternative.
template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };

std::string row_name(const param_descriptor &row) {
    // The channel is shown as stored, counting from 0.
    return row.is_channel_row() ? row.key + " of channel " + std::to_string(row.channel) : row.key;
}

// Strips only blanks and tabs; an all-blank text gives an empty view, which canonical_number_text
// refuses.
std::string_view trimmed(const std::string &text) {
    std::string_view view(text);
    const auto first = view.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = view.find_last_not_of(" \t");
    return view.substr(first, last - first + 1);
}

} // namespace

std::string six_decimals(float value) {
    char buffer[64];
    // %f prints six decimals: 1.5 gives "1.500000".
    std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
    return buffer;
}

std::uint32_t to_raw_value(const param_conversion &conversion, const std::string &text) {
    // Dispatches on the conversion held; a transp_float row stores the parsed float's bit pattern
    // unchanged.
    return std::visit(
        overloaded{
            [&](const std::monostate &) {
                // Parsed as int and passed through int32, so "-1" gives word 4294967295; a number
                // outside int makes stoi throw out_of_range.
                return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::stoi(text)));
            },
            [&](const transp_float &) { return std::bit_cast<std::uint32_t>(std::stof(text)); },
            [&](const lookup<unsigned, unsigned short> &list) {
                // Only the low 16 bits are matched: with the profile list, "9" gives raw 2, and so
                // does "65545"; a value not in the list throws from to_raw.
                const int number = std::stoi(text);
                return static_cast<std::uint32_t>(
                    list.to_raw(static_cast<unsigned short>(number & 0xFFFF)));
            },
            [&](const linear_scale<unsigned, float> &scale) {
                // Beyond the scale's ends the mapping goes on linearly (an
                // amplifier reports such values and must get them back); a
                // result that is no 32-bit word is refused, never wrapped.
                return apply(inverted(scale), std::stof(text));
            },
        },
        conversion);
}

// A decimal reply is printed as it is, whatever the row's conversion: 2.5 gives "2.500000".
std::string from_raw_value(const param_conversion &, float decimal) {
    return six_decimals(decimal);
}

std::string from_raw_value(const param_conversion &conversion, std::uint32_t word) {
    return std::visit(
        overloaded{
            [&](const std::monostate &) { return std::to_string(static_cast<std::int32_t>(word)); },
            [&](const transp_float &) { return six_decimals(std::bit_cast<float>(word)); },
            [&](const lookup<unsigned, unsigned short> &list) {
                // A word that is not in the list throws, which try_from_raw_value reports as code
                // 1.
                return std::to_string(list.to_value(word));
            },
            [&](const linear_scale<unsigned, float> &scale) {
                return six_decimals(raw_to_value(scale, word));
            },
        },
        conversion);
}

std::string from_raw_value(const param_conversion &conversion, const param_value &raw) {
    // Sends the word or the float to the matching overload above.
    return std::visit([&](auto value) { return from_raw_value(conversion, value); }, raw);
}

std::uint32_t try_to_raw_value(const param_descriptor &row, const std::string &text,
                               std::uint32_t &word) {
    try {
        // When the conversion throws, word keeps its earlier value.
        word = to_raw_value(row.conversion, text);
        return 0;
    } catch (const std::exception &error) {
        log_message("Cannot write " + row_name(row) + ": value \"" + log_excerpt(text) +
                    "\" does not convert (" + error.what() + ")");
        return 1;
    }
}

std::uint32_t try_from_raw_value(const param_descriptor &row, const param_value &raw,
                                 std::string &text) {
    try {
        text = from_raw_value(row.conversion, raw);
        return 0;
    } catch (const std::exception &error) {
        // The log shows the word in unsigned decimal or the float with six decimals, whichever the
        // reply held.
        const std::string shown =
            std::visit(overloaded{[](std::uint32_t word) { return "word " + std::to_string(word); },
                                  [](float decimal) { return "value " + six_decimals(decimal); }},
                       raw);
        log_message("Cannot read " + row_name(row) + ": device " + shown + " does not convert (" +
                    error.what() + ")");
        return 1;
    }
}

bool canonical_number_text(const std::string &text, bool is_int, std::string &out) {
    std::string_view number = trimmed(text);
    // from_chars refuses a leading '+', so one is dropped here; "++1" still fails.
    if (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
    }
    if (number.empty()) {
        return false;
    }
    const char *first = number.data();
    const char *last = first + number.size();
    if (is_int) {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        // Integer values are 32-bit words, signed or not.
        if (error != std::errc() || end != last || value < INT32_MIN || value > UINT32_MAX) {
            return false;
        }
        // Reprinted without '+' or leading zeros: "+007" becomes "7" and "-0" becomes "0".
        out = std::to_string(value);
        return true;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // from_chars also parses "inf" and "nan", which the finiteness check refuses; trailing text
    // such as "1.5V" fails the end check.
    if (error != std::errc() || end != last || !std::isfinite(value)) {
        return false;
    }
    // Leaves room for the fixed form of the largest doubles, which run to over 300 digits.
    char buffer[512];
    const auto printed =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (printed.ec != std::errc()) {
        return false;
    }
    out.assign(buffer, printed.ptr);
    return true;
}

} // namespace orv::amp
