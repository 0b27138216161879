/*
 * Builds, checks and queues a frame's rows. pluck_frame_models copies the stored frame and then
 * each channel its `channels` text names, so element 0 is the frame and the channels follow in
 * listed order. models_from_request makes the same layout from id-only rows, and
 * has_frame_channels and channel_position read that frame-first layout. queue_frame_models pushes
 * frame then channels onto the service's transaction queue, tagged with the request id.
 */
#include "operations/frame_rows.h"

#include "backend/model/model_errors.h"
#include "backend/service/api.h"
#include "common/logger.h"
#include "common/strings.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace orv {

namespace {

const std::string channel_separators = " \t";

// split_int breaks the text at blanks or tabs, so "12 13 14 15" gives the four ids 12, 13, 14 and
// 15 in that order.
std::vector<std::int32_t> channel_ids(const std::string &text) {
    std::vector<std::int32_t> ids;
    split_int(text, ids, channel_separators);
    return ids;
}

} // namespace

std::vector<model> pluck_frame_models(const model &request, api &service) {
    const int frame_id = request.get<int>("frame_id");
    std::vector<model> rows;
    // The frame row is looked up first; if it is missing, get throws before any channel lookup.
    rows.push_back(service.get_generic_model("frames").get(frame_id));
    const std::string channels = rows.front().get_string("channels");
    log_message("plucking params channels:");
    log_message(log_excerpt(channels));
    const generic_model &channel_table = service.get_generic_model("channels");
    // Rows follow the order of the ids in the text, so a repeated id yields a repeated row.
    for (const std::int32_t id : channel_ids(channels))
        rows.push_back(channel_table.get(id));
    return rows;
}

void models_from_request(const model &request, model &frame, std::vector<model> &channels) {
    frame = model(request.get<int>("frame_id"));
    // Cleared so rows left from an earlier call never mix with this request's channels.
    channels.clear();
    for (const std::int32_t id : channel_ids(request.get_string("channels")))
        channels.emplace_back(id);
}

bool has_frame_channels(const std::vector<model> &frame_rows) {
    // For example, a frame naming four channels gives five rows.
    return frame_rows.size() == frame_channel_count + 1;
}

int channel_position(const std::vector<model> &frame_rows, int channel_id) {
    // Starts at 1 to skip the frame row and returns i - 1, so the first channel is 0; with
    // duplicate ids the first match wins.
    for (std::size_t i = 1; i < frame_rows.size(); ++i)
        if (frame_rows[i].id == channel_id)
            return static_cast<int>(i - 1);
    return -1;
}

void set_attr_in_models(const std::string &key, const std::string &text, model &frame,
                        std::vector<model> &channels) {
    frame.set(key, text);
    for (model &channel : channels)
        channel.set(key, text);
}

void queue_frame_models(api &service, const model &request, const model &frame,
                        const std::vector<model> &channels) {
    // The frame is queued before its channels, and every row carries the request's id.
    service.transaction_queue.push(
        table_update(service.get_generic_model("frames"), frame, request.id));
    generic_model &channel_table = service.get_generic_model("channels");
    for (const model &channel : channels)
        service.transaction_queue.push(table_update(channel_table, channel, request.id));
}

bool is_pilot_tone_param(const std::string &key) {
    static constexpr std::array<std::string_view, 16> keys = {
        "t1_amplitude",       "t2_amplitude",       "t1_upper_threshold", "t2_upper_threshold",
        "t1_lower_threshold", "t2_lower_threshold", "t1_ref_impedance",   "t2_ref_impedance",
        "t1_factor",          "t2_factor",          "enabled_tones",      "enabled_analyser",
        "t1_read_impedance",  "t2_read_impedance",  "t1_frequency",       "t2_frequency"};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool frame_still_bound(api &service, int frame_id, const std::string &device_id) {
    try {
        const model stored = service.get_generic_model("frames").get(frame_id);
        // A frame rebound to another device gives false here, and a deleted frame gives false
        // through the catch below.
        return stored.equals("device_id", device_id);
    } catch (const model_not_found &) {
        return false;
    }
}

} // namespace orv
