/*
 * Resolves the channel a measurement request names into its place in the frame and a copy of its
 * stored row, and parses whole-text finite floats. Failures are logged and returned as codes, not
 * thrown.
 */
#include "operations/request_channel.h"

#include "backend/service/api.h"
#include "backend/service/request_dispatcher.h"
#include "common/logger.h"
#include "operations/frame_rows.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <vector>

namespace orv {

std::uint32_t find_request_channel(const model &request, api &service, std::uint32_t not_found,
                                   request_channel &found) {
    const std::string *channel_text = request.find("channel_id");
    const std::optional<int> channel_id =
        channel_text ? parse_row_id(*channel_text) : std::optional<int>();
    if (!channel_id) {
        log_message("Request names no channel (channel_id " +
                    log_excerpt(channel_text ? *channel_text : std::string("missing")) + ")");
        return not_found;
    }
    std::vector<model> rows;
    try {
        rows = pluck_frame_models(request, service);
    } catch (const std::exception &e) {
        log_message("Request names no frame with its channels: " + log_excerpt(e.what()));
        return not_found;
    }
    // The frame's row comes first in `rows` and its channels follow, so position p is stored at
    // rows[p + 1]. The membership check runs before the count check, so a channel that is not one
    // of the frame's gives `not_found` even when the frame is short.
    const int position = channel_position(rows, *channel_id);
    if (position < 0) {
        log_message("Channel " + std::to_string(*channel_id) + " is not one of frame " +
                    std::to_string(rows.front().id) + "'s channels");
        return not_found;
    }
    if (!has_frame_channels(rows)) {
        log_message("Frame " + std::to_string(rows.front().id) + " does not have " +
                    std::to_string(frame_channel_count) + " channels; nothing measured");
        return operation_refused;
    }
    found.position = position;
    found.row = std::move(rows[static_cast<std::size_t>(position) + 1]);
    return 0;
}

std::optional<float> parse_finite_float(const std::string &text) {
    float value = 0;
    const char *end = text.data() + text.size();
    // from_chars accepts no leading whitespace or '+', so "+1" gives nullopt. A value outside
    // float range sets an error. "inf" and "nan" parse but then fail isfinite.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace orv
