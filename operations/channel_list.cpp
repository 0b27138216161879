/*
 * Converts a frame's channel list between text and ids. Parsing splits on blanks and tabs and
 * rejects the whole text on any bad piece. Formatting joins the ids with single blanks.
 */
#include "operations/channel_list.h"

#include <charconv>
#include <climits>

namespace orv {

std::optional<std::vector<int>> parse_channel_ids(const std::string &text) {
    std::vector<int> ids;
    std::size_t pos = 0;
    while ((pos = text.find_first_not_of(" \t", pos)) != std::string::npos) {
        const std::size_t end = std::min(text.find_first_of(" \t", pos), text.size());
        long long id = 0;
        const auto [stop, error] = std::from_chars(text.data() + pos, text.data() + end, id);
        // from_chars must consume the whole piece, so "3x" and "+3" fail. A blank-only text gives
        // an empty list, not nullopt.
        if (error != std::errc() || stop != text.data() + end || id < 1 || id > INT_MAX)
            return std::nullopt;
        ids.push_back(static_cast<int>(id));
        pos = end;
    }
    return ids;
}

std::string format_channel_ids(const std::vector<int> &ids) {
    std::string text;
    for (const int id : ids) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(id);
    }
    return text;
}

} // namespace orv
