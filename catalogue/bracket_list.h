#pragma once
// The bracketed word lists of Tesira replies, e.g. +OK "value":[1 2 3].
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv {

// A reply without "[", without "]", or with its first "]" before its first "[".
class malformed_reply : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Appends to `words` the numbers between the first "[" and the first "]",
// cut at blanks and tabs (runs of them count as one cut). A missing or
// misplaced bracket raises malformed_reply and appends nothing; a piece that
// is no unsigned 32-bit number (an empty one too, so also "[]") raises
// boost::bad_lexical_cast, the numbers before it staying appended.
void parse_bracket_list(const std::string &text, std::vector<std::uint32_t> &words);

} // namespace orv
