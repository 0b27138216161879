/*
 * Converts between pilot-tone calibration masks and the amplifier's four-value text.
 * string_to_bitmask maps each channel's value to calibration types (channel_calibration_types),
 * maps those types to bits (calibration_type_bit), and shifts the bits by channel.
 * bitmask_to_string goes the other way, but only for masks of a single channel.
 */
#include "devices/mirel_calibration_mask.h"

#include <boost/lexical_cast.hpp>

#include <stdexcept>

#include "common/logger.h"
#include "common/strings.h"

namespace orv::amp {
namespace {

constexpr int channel_count = 4;

// Per channel: the text value and the calibration types it stands for.
struct channel_value {
    int value;
    int bits; // of channel 0
};
// Each entry's bits are calibration_types_to_bits(channel_calibration_types(value)): value 2 gives
// types 0 and 1, so 0x1 | 0x10 = 0x11.
constexpr channel_value single_channel_values[] = {{2, 0x011}, {1, 0x100}, {3, 0x111}};

} // namespace

std::string bitmask_to_string(int mask) {
    // Mask 0x22 matches 0x011 << 1 and gives "0 2 0 0". Mask 0, and any mask spanning two
    // channels, matches nothing.
    for (int channel = 0; channel < channel_count; ++channel)
        for (const channel_value &v : single_channel_values)
            if (mask == v.bits << channel) {
                std::string text;
                for (int c = 0; c < channel_count; ++c)
                    text += (c ? " " : "") + std::to_string(c == channel ? v.value : 0);
                return text;
            }
    return {};
}

bool is_single_channel_mask(int mask) {
    return !bitmask_to_string(mask).empty();
}

int string_to_bitmask(const std::string &text) {
    std::vector<uint32_t> values;
    try {
        split_unsigned(text, values, " \t");
    } catch (const boost::bad_lexical_cast &) {
        throw std::invalid_argument("calibration text holds a token that is no number: " + text);
    }
    if (values.size() != channel_count)
        throw std::invalid_argument("calibration text does not hold four values: " + text);
    int mask = 0;
    // Example "2 0 0 1": channel 0 adds 0x11 and channel 3 adds 0x100 << 3 = 0x800, giving mask
    // 0x811. A value of 0 or above 3 adds nothing.
    for (int channel = 0; channel < channel_count; ++channel) {
        const int bits = calibration_types_to_bits(
            channel_calibration_types(static_cast<int>(values[static_cast<size_t>(channel)])));
        mask |= shift_calibration_bits(bits, channel);
    }
    return mask;
}

int calibration_type_bit(int calibration_type) {
    switch (calibration_type) {
    case 0:
        return 0x1;
    case 1:
        return 0x10;
    case 2:
        return 0x100;
    }
    log_message("unknown calibration type! ct: " + std::to_string(calibration_type));
    throw std::invalid_argument("unknown calibration type");
}

std::vector<int> channel_calibration_types(int value) {
    switch (value) {
    case 1:
        return {2};
    case 2:
        return {0, 1};
    case 3:
        return {0, 1, 2};
    }
    return {};
}

int calibration_types_to_bits(const std::vector<int> &types) {
    int bits = 0;
    for (int type : types)
        bits |= calibration_type_bit(type);
    return bits;
}

int shift_calibration_bits(int value, int count) {
    // Shifting as unsigned keeps a bit that reaches bit 31 from overflowing a signed int, and the
    // modulo keeps the shift below 32: count 33 shifts by 1.
    return static_cast<int>(static_cast<unsigned>(value) << (static_cast<unsigned>(count) % 32));
}

} // namespace orv::amp
