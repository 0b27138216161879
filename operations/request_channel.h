#pragma once
// The one channel a measurement request names: its frame (`frame_id`) and
// channel row (`channel_id`), and the channel's position on the amplifier.
#include "backend/model/model.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orv {

class api;

struct request_channel {
    int position = -1; // 0..3: the channel's place in its frame's list
    model row;         // a copy of the stored channel row
};

// 0 with `found` filled; `not_found` when the request names no frame, no
// channel, or a channel that is not one of its frame's; 1 when the frame does
// not list exactly four channels. Never throws: outside text that does not
// parse names nothing.
std::uint32_t find_request_channel(const model &request, api &service, std::uint32_t not_found,
                                   request_channel &found);

// A finite number written as a whole text ("0.5", "-3", "1e2"); nullopt for
// anything else, blanks included.
std::optional<float> parse_finite_float(const std::string &text);

} // namespace orv
