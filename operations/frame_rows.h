#pragma once
// A frame's rows as the device operations handle them: copies taken from the
// tables (or fresh rows made from a request), changed by the operation and
// handed back to the transactor through the transaction queue. Element 0 of a
// frame rows list is the frame; element n + 1 is channel number n on the
// device.
#include "backend/model/model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

class api;

// A frame has exactly four channels on every amplifier these operations
// serve; a frame row whose `channels` list names another number is refused.
constexpr std::size_t frame_channel_count = 4;

// Operation results that are not the device's own codes.
constexpr std::uint32_t operation_refused = 1;
constexpr std::uint32_t operation_unsupported = 0xFFFFFFFF;

// The selectors of a device's parameter lists.
constexpr int all_params_list = 0;
constexpr int live_params_list = 1;

// Copies of the frame named by the request's `frame_id` and of its channels,
// frame first. Throws when `frame_id` or the frame's `channels` do not parse,
// or a row is missing (model_not_found).
std::vector<model> pluck_frame_models(const model &request, api &service);

// Fresh rows holding only their id: the frame of the request's `frame_id` and
// one row per id of its `channels` text. Throws when either does not parse.
void models_from_request(const model &request, model &frame, std::vector<model> &channels);

// Four channels, as the device expects (a frame rows list of five rows).
bool has_frame_channels(const std::vector<model> &frame_rows);

// The position of the channel row with the id `channel_id` among the
// channels of the list (0..3), or -1 when none has it.
int channel_position(const std::vector<model> &frame_rows, int channel_id);

void set_attr_in_models(const std::string &key, const std::string &text, model &frame,
                        std::vector<model> &channels);

// Pushes the frame row to `frames` and each channel row to `channels`, in
// order, through the transaction queue, as rows of `request` (a load after
// the request was made leaves them nothing to change).
void queue_frame_models(api &service, const model &request, const model &frame,
                        const std::vector<model> &channels);

// The sixteen pilot-tone keys: a row may lack them without a warning.
bool is_pilot_tone_param(const std::string &key);

// Whether the stored frame still exists and is bound to `device_id`: rows read
// from a device must not land in a frame that was dissociated or rebound
// while the device was being read.
bool frame_still_bound(api &service, int frame_id, const std::string &device_id);

} // namespace orv
