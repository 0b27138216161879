#pragma once
// Small text helpers and the split family, the one way texts of blank-
// separated values (id lists, channel names, device replies) become lists.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string bool_to_string(bool flag); // "true" / "false"

// UTF-8 <-> code points. Invalid UTF-8 (overlong forms, surrogates, truncated
// sequences) and code points above U+10FFFF or in the surrogate range raise
// std::range_error.
std::string wide_to_utf8(const std::wstring &text);
std::wstring utf8_to_wide(const std::string &text);

// Marks what next_utf8_character cannot decode (no code point has it).
constexpr char32_t not_utf8 = 0xFFFFFFFF;
// The code point at `at` (< text.size()), moving past it; not_utf8, without
// moving, for anything that is not well-formed UTF-8 (a cut-off or overlong
// sequence, a surrogate, a value above U+10FFFF).
char32_t next_utf8_character(std::string_view text, std::size_t &at);

// The IEEE-754 single-precision bit pattern of `value`.
std::int32_t float_bits(float value);

// The texts with one blank between neighbours; "" for none.
std::string join_words(const std::vector<std::string> &words);

// Differing bytes at positions below the shorter length.
std::size_t hamming_distance(const std::string &a, const std::string &b);

// The candidate with the smallest hamming_distance to `text`; on a tie the
// earliest wins; "" for an empty list.
std::string closest_string(const std::string &text, const std::vector<std::string> &candidates);

// Cut `text` at every character of `separators`, runs of separators counting
// as one cut (a separator at the start or end still leaves an empty piece; ""
// is one empty piece), convert each piece with boost::lexical_cast and append
// it to `out`. The first piece that does not convert raises
// boost::bad_lexical_cast; values before it stay appended.
void split_unsigned(const std::string &text, std::vector<std::uint32_t> &out,
                    const std::string &separators);
void split_int(const std::string &text, std::vector<std::int32_t> &out,
               const std::string &separators);
void split_float(const std::string &text, std::vector<float> &out, const std::string &separators);
void split_string(const std::string &text, std::vector<std::string> &out,
                  const std::string &separators);

// The text with control characters (below 0x20, and 0x7F) written as "\n",
// "\r", "\t", "\\" or "\xHH", so an outside text can never forge a log line.
std::string escape_control_characters(const std::string &text);
