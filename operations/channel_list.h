#pragma once
// A frame's `channels` text: the ids of its channel rows in channel order.
#include <optional>
#include <string>
#include <vector>

namespace orv {

// The ids, separated by blanks or tabs (runs count as one); nullopt when any
// piece is not an id (1..2147483647).
std::optional<std::vector<int>> parse_channel_ids(const std::string &text);

// The ids joined by single blanks.
std::string format_channel_ids(const std::vector<int> &ids);

} // namespace orv
