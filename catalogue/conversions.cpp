#include "catalogue/conversions.h"

#include <bit>
#include <cmath>
#include <string>

namespace orv {
namespace {

constexpr float float_from_bits(std::uint32_t bits) {
    return std::bit_cast<float>(bits);
}

// Round half away from zero. Only a result that is a 32-bit word passes:
// below 0 or above 4294967295 (or not a number) the value is refused before
// any float becomes a word, instead of wrapping into some other setting.
std::uint32_t round_to_word(float y) {
    if (!std::isfinite(y)) {
        throw scale_range_error("scaled value is not a finite number");
    }
    float r = 0.0f;
    if (y >= 0.5f) {
        r = std::ceil(y);
        if (r - y > 0.5f) {
            r -= 1.0f;
        }
    }
    // Down to -0.5 the value rounds to a word below 0; 4294967296 is the
    // first float past the largest word.
    if (!(y > -0.5f && r < 4294967296.0f)) {
        throw scale_range_error("scaled value " + std::to_string(y) + " is no 32-bit word");
    }
    return static_cast<std::uint32_t>(r);
}

// from - lo as a signed difference: a raw input below the low end lies below
// the range instead of wrapping round to the top of the 32-bit words.
float signed_difference(std::uint32_t x, std::uint32_t lo) {
    return static_cast<float>(static_cast<std::int64_t>(x) - static_cast<std::int64_t>(lo));
}

float unsigned_span(std::uint32_t lo, std::uint32_t hi) {
    return static_cast<float>(hi - lo);
}

} // namespace

lookup<unsigned, unsigned short> append_lookup_pair(const lookup<unsigned, unsigned short> &list,
                                                    unsigned raw, unsigned short value) {
    lookup<unsigned, unsigned short> copy = list;
    copy.pairs.emplace_back(raw, value);
    return copy;
}

std::uint32_t apply(const linear_scale<float, unsigned> &scale, float x) {
    const float t = (x - scale.from_lo) / (scale.from_hi - scale.from_lo);
    const float y = unsigned_span(scale.to_lo, scale.to_hi) * t + static_cast<float>(scale.to_lo);
    return round_to_word(y);
}

std::uint32_t apply(const linear_scale<unsigned, unsigned> &scale, unsigned x) {
    const float t =
        signed_difference(x, scale.from_lo) / unsigned_span(scale.from_lo, scale.from_hi);
    const float y = unsigned_span(scale.to_lo, scale.to_hi) * t + static_cast<float>(scale.to_lo);
    return round_to_word(y);
}

float raw_to_value(const linear_scale<unsigned, float> &scale, std::uint32_t word) {
    const float t =
        signed_difference(word, scale.from_lo) / unsigned_span(scale.from_lo, scale.from_hi);
    return (scale.to_hi - scale.to_lo) * t + scale.to_lo;
}

linear_scale<float, unsigned> inverted(const linear_scale<unsigned, float> &scale) {
    return {scale.to_lo, scale.to_hi, scale.from_lo, scale.from_hi};
}

// Float ends that are not round numbers are given by their bit patterns: the
// upper ends of frequency, impedance and cable resistance are one step above
// the round value, so that the round value's word reads back as that value.
const linear_scale<unsigned, float> attenuation_scale{0, 400, float_from_bits(0x80000000u),
                                                      -100.0f};
const linear_scale<unsigned, unsigned> ptg2_frequency_raw_scale{10, 47000, 10000, 47000000};
const linear_scale<unsigned, float> frequency_scale{10000, 47000000, 10.0f,
                                                    float_from_bits(0x47379801u)};
const linear_scale<unsigned, float> impedance_scale{0, 6000000, 0.0f, float_from_bits(0x45bb8001u)};
const linear_scale<unsigned, float> factor_scale{0, 2000, 0.0f, 2.0f};
const linear_scale<unsigned, float> cable_resistance_scale{0, 500000, 0.0f,
                                                           float_from_bits(0x43fa0001u)};
const linear_scale<unsigned, float> vpl_scale{0, 999822, float_from_bits(0x418e6666u), 100000.0f};
const linear_scale<unsigned, float> fuse_current_scale{1, 320, float_from_bits(0x3dcccccdu), 32.0f};
const linear_scale<unsigned, float> amplitude_scale{0, 2000, 0.0f, 2.0f};

} // namespace orv
