#pragma once
// The value conversions between a device's raw 32-bit words and the texts of
// model attributes: a float carried bit for bit, a short lookup list, and a
// linear scale between a raw word range and a value range.
//
// All arithmetic is single precision in a fixed order (the build disables
// fused multiply-add), so the words written and the texts read are the same
// on every machine.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orv {

// The raw word is the IEEE 754 single-precision bit pattern of the value.
struct transp_float {
    friend bool operator==(const transp_float &, const transp_float &) = default;
};

// An ordered list of {raw word, value} pairs; the first matching pair wins in
// both directions.
template <typename Raw, typename Value> struct lookup {
    std::vector<std::pair<Raw, Value>> pairs;

    // The raw word of the first pair holding `value`; std::exception when none does.
    Raw to_raw(Value value) const {
        for (const auto &[raw, v] : pairs) {
            if (v == value) {
                return raw;
            }
        }
        throw std::exception();
    }
    // The value of the first pair holding `raw`; std::exception when none does.
    Value to_value(Raw raw) const {
        for (const auto &[r, value] : pairs) {
            if (r == raw) {
                return value;
            }
        }
        throw std::exception();
    }

    friend bool operator==(const lookup &, const lookup &) = default;
};

// A copy of `list` with {raw, value} appended.
lookup<unsigned, unsigned short> append_lookup_pair(const lookup<unsigned, unsigned short> &list,
                                                    unsigned raw, unsigned short value);

// A value no 32-bit word can hold (not a number, or mapped below 0 or above
// 4294967295): refused before any float becomes a word.
class scale_range_error : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// Maps the range from_lo..from_hi linearly onto to_lo..to_hi.
template <typename From, typename To> struct linear_scale {
    From from_lo{};
    From from_hi{};
    To to_lo{};
    To to_hi{};

    friend bool operator==(const linear_scale &, const linear_scale &) = default;
};

// Maps a value back to a raw word: t = (x - from_lo) / (from_hi - from_lo),
// y = float(to_hi - to_lo) * t + float(to_lo), rounded half away from zero.
// Nothing is clamped: a value beyond the scale's ends maps on linearly (the
// backend's own constants and values an amplifier reported must go back).
// Only a result that no 32-bit word holds (not finite, below 0 or above
// 4294967295) raises scale_range_error. A raw input below from_lo counts
// below the range, it does not wrap.
std::uint32_t apply(const linear_scale<float, unsigned> &scale, float x);
std::uint32_t apply(const linear_scale<unsigned, unsigned> &scale, unsigned x);

// The value of a raw word: (to_hi - to_lo) * (float(w - from_lo) /
// float(from_hi - from_lo)) + to_lo, in single precision, no rounding; a word
// below from_lo gives a value below to_lo.
float raw_to_value(const linear_scale<unsigned, float> &scale, std::uint32_t word);

// The same scale applied the other way: value range to raw range.
linear_scale<float, unsigned> inverted(const linear_scale<unsigned, float> &scale);

// The process-wide scales of the Tesira parameters and pilot-tone writes.
extern const linear_scale<unsigned, float> attenuation_scale;
extern const linear_scale<unsigned, unsigned> ptg2_frequency_raw_scale;
extern const linear_scale<unsigned, float> frequency_scale;
extern const linear_scale<unsigned, float> impedance_scale;
extern const linear_scale<unsigned, float> factor_scale;
extern const linear_scale<unsigned, float> cable_resistance_scale;
extern const linear_scale<unsigned, float> vpl_scale;
extern const linear_scale<unsigned, float> fuse_current_scale;
extern const linear_scale<unsigned, float> amplitude_scale;

} // namespace orv
