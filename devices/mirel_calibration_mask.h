#pragma once
// Pilot-tone calibration masks and the four-value text a Mirel amplifier uses
// for them. In a mask, calibration type t (0, 1, 2) of channel c (0 to 3) is
// bit 4t + c. In the text, one value per channel: 1 names type 2, 2 names
// types 0 and 1, 3 all three, anything else none.
#include <string>
#include <vector>

namespace orv::amp {

// The text of one of the twelve single-channel masks (0x11, 0x100 or 0x111
// shifted by the channel: 17 -> "2 0 0 0", 0x400 -> "0 0 1 0"); "" for any
// other mask.
std::string bitmask_to_string(int mask);

// Whether the mask is one of those twelve.
bool is_single_channel_mask(int mask);

// The mask of a text of exactly four unsigned values; std::invalid_argument
// for another count or a token that is no number.
int string_to_bitmask(const std::string &text);

// 0, 1, 2 -> 1, 16, 256; any other type logs and raises std::invalid_argument.
int calibration_type_bit(int calibration_type);

// 1 -> [2]; 2 -> [0, 1]; 3 -> [0, 1, 2]; anything else [].
std::vector<int> channel_calibration_types(int value);

int calibration_types_to_bits(const std::vector<int> &types);

// `value` shifted left by `count` modulo 32.
int shift_calibration_bits(int value, int count);

} // namespace orv::amp
