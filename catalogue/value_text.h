#pragma once
// Raw device values <-> model attribute texts, by a descriptor's conversion.
#include <cstdint>
#include <string>

#include "catalogue/param_descriptor.h"
#include "catalogue/param_value.h"

namespace orv::amp {

// The raw word for a model text (a device write):
//  - no conversion: the text read as a signed decimal integer (leading blanks
//    skipped, reading stops where the number ends), as its two's complement;
//  - transp_float: the text read as a float, its bit pattern;
//  - lookup: the text read as an integer, its low 16 bits looked up;
//  - linear scale: the text read as a float, mapped back to the raw range
//    and rounded, beyond the scale's ends too.
// Raises std::invalid_argument (no number), std::out_of_range (beyond the
// number type; scale_range_error when the word would lie below 0 or above
// 4294967295), or std::exception (no lookup pair).
std::uint32_t to_raw_value(const param_conversion &conversion, const std::string &text);

// The model text of a raw value (a device read), six decimals for every float:
//  - a decimal number from the device: printed as it is, no conversion;
//  - a word, no conversion: signed decimal integer;
//  - transp_float: the float of its bits; lookup: the pair's value;
//  - linear scale: the scaled value, not rounded.
// Raises std::exception for a word no lookup pair holds.
std::string from_raw_value(const param_conversion &conversion, const param_value &raw);
std::string from_raw_value(const param_conversion &conversion, std::uint32_t word);
std::string from_raw_value(const param_conversion &conversion, float decimal);

// "%f" of the value widened to double: 16 -> "16.000000", -0.0 -> "-0.000000".
std::string six_decimals(float value);

// The device operations' form of the two conversions: a text or word that
// does not convert is code 1 with a log line naming the row, and the output is
// left alone, so nothing is written to the device or the row. 0 on success.
std::uint32_t try_to_raw_value(const param_descriptor &row, const std::string &text,
                               std::uint32_t &word);
std::uint32_t try_from_raw_value(const param_descriptor &row, const param_value &raw,
                                 std::string &text);

// A page's text for one value of a multi-value command, checked and printed
// canonically: an integer row takes a 32-bit integer ("+7 " -> "7"), a decimal
// row a finite number in its shortest fixed form ("1e3" -> "1000",
// "0.50" -> "0.5"). Anything else (blanks inside, a second number, trailing
// text) answers false and leaves `out` alone.
bool canonical_number_text(const std::string &text, bool is_int, std::string &out);

} // namespace orv::amp
