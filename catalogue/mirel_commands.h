#pragma once
// The HBX command texts through which a Mirel device reads and writes one row
// of its parameter table.
#include <cstdint>
#include <string>

#include "catalogue/param_descriptor.h"

namespace orv::amp {

// The row's index text: its index format with "%d" replaced by the channel
// number (channel + 1) on a channel row; a frame row's format is used as it is.
std::string mirel_index_text(const param_descriptor &row, const mirel_param_address &address);

// command + "?" + index, e.g. "Dev.Pwr.Mute?3" for the mute row of channel 2.
std::string mirel_query_text(const param_descriptor &row, const mirel_param_address &address);

// command + "=" + index + " " + values, e.g. "Dev.Pwr.Mute=1 1";
// a frame row keeps the blank: "Dev.Fuse.Type= 2".
std::string mirel_setting_text(const param_descriptor &row, const mirel_param_address &address,
                               const std::string &values);

// The value text of a single-value write: an integer row's word from
// to_raw_value printed as a signed 32-bit number, a decimal row's text read
// as a float and printed with two decimals. A text that does not convert is
// code 1 with a log line, `values` left alone.
std::uint32_t mirel_single_value_text(const param_descriptor &row,
                                      const mirel_param_address &address, const std::string &text,
                                      std::string &values);

} // namespace orv::amp
