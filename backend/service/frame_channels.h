#pragma once
// The four channel rows of a new frame: made by the web API for a frame
// posted without channels, and by the Tesira binding for a new amplifier.
#include "backend/model/model.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class api;

// The name of a new frame's channel `index` (0 to 3): names[index], or the
// default name "1" to "4" when `names` is shorter.
std::string_view new_channel_name(const std::vector<std::string> &names, std::size_t index);

// Inserts exactly four `channels` rows for frame `frame_id` (ids taken from
// the table's counter, logged "Generating chan w/ id: N for frame F"), named
// from `names` in order; fewer than four names are completed with the
// default names "1" to "4". Every row ends with the `extra` attributes (the
// Tesira binding's frame type). Answers the four ids joined by single blanks.
std::string generate_channels(int frame_id, const std::string &frame_name,
                              const std::string &device_id, api &service,
                              const std::vector<std::string> &names, bool synced,
                              const model::attribute_list &extra = {});

// The same four rows (ids taken and logged alike), appended to `rows` rather
// than inserted: for a caller that puts many frames into the tables at once.
std::string make_channels(int frame_id, const std::string &frame_name, const std::string &device_id,
                          api &service, const std::vector<std::string> &names, bool synced,
                          const model::attribute_list &extra, std::vector<model> &rows);

} // namespace orv
