#pragma once
// What an amplifier's monitor vector means in the data model: status levels,
// reason texts and the `mon_` keys each position of the vector fills.
//
// The monitor vector (27 integers): 0 frame level, 1 frame reason; for
// channel c = 0..3: 2+6c amplifier level, 3+6c amplifier reason, 4+6c load
// level, 5+6c load reason, 6+6c signal level, 7+6c signal reason; 26 the
// amplifier's settings-changed flag. Levels: 0 no condition, 1 warning,
// 2 fault, 3 unknown.
#include "backend/model/model.h"
#include "devices/device.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orv {

struct monitor_field {
    int index = 0;   // position in the vector, counted from its block's start
    std::string key; // the attribute written
    int scope = 0;   // 0 the frame row, 1 a channel row
    int channel = -1;
    // Empty: the value's unsigned decimal text.
    std::function<std::string(std::uint32_t)> conversion;
};

struct monitor_block {
    amp::param_block block;
    std::vector<monitor_field> fields;
};

constexpr int status_level_unknown = 3;

// The reason text of a code: "" for 0 and 46, "Unknown: <code>" beyond the
// table.
std::string reason_code_to_text(std::uint32_t code);

// Builds the tables below once per process, whoever calls it first.
void init_monitor_fields();
const std::vector<monitor_field> &monitor_fields();
// One block {0, 0, 1} carrying the 27 monitor fields.
const std::vector<monitor_block> &monitor_blocks();
// The impedance results of channels 0..3: {4, 1540 + 296c, 1835 + 296c}.
const std::vector<monitor_block> &impedance_blocks();

// Reads the monitor vector and writes the monitor fields into the rows;
// `offline` is the device's offline state after the read. A failed read, or
// an empty vector (then 1), writes nothing. Positions the vector or the rows
// do not have are skipped.
std::uint32_t read_monitor_status(amp::device &device, model &frame, std::vector<model> &channels,
                                  bool &offline);

// Every status level 3 and every reason empty: the frame's and the channels'
// own aspects (not the aggregates, the dirty flag or the network state).
void set_offline_status(model &frame, std::vector<model> &channels);

} // namespace orv
