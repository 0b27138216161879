/*
 * Pulls the unsigned numbers out of a reply's first bracketed list, refusing a reply whose
 * brackets are missing or out of order.
 */
#include "catalogue/bracket_list.h"

#include "common/strings.h"

namespace orv {

void parse_bracket_list(const std::string &text, std::vector<std::uint32_t> &words) {
    const auto open = text.find('[');
    const auto close = text.find(']');
    if (open == std::string::npos || close == std::string::npos) {
        throw malformed_reply("reply holds no bracketed list");
    }
    if (close < open) {
        throw malformed_reply("reply closes its list before opening it");
    }
    // Takes the text strictly between the brackets: for "[1 2]", open is 0 and close is 4, so the
    // 3 characters "1 2" are split.
    split_unsigned(text.substr(open + 1, close - open - 1), words, " \t");
}

} // namespace orv
