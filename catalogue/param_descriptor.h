#pragma once
// One row of a device's parameter table: where a value lives on the device,
// which frame or channel attribute it serves, and how its raw word becomes the
// attribute's text and back. Descriptors are plain values; copying one copies
// its conversion with it.
#include <cstdint>
#include <string>
#include <variant>

#include "catalogue/conversions.h"

namespace orv::amp {

// An HBX text address of a Mirel amplifier.
struct mirel_param_address {
    std::string command;           // dot path without suffix, e.g. "Dev.Pwr.Mute"
    std::string index_format;      // "%d" channel number 1..4, "#%d" module output #1..#4, or ""
    std::int32_t num_retvals = 1;  // how many values the command carries
    std::int32_t retval_index = 0; // which of them this row is, from 0
    std::int32_t value_is_int = 1; // 1: integer words, 0: decimal numbers

    friend bool operator==(const mirel_param_address &, const mirel_param_address &) = default;
};

// A raw parameter word of an amplifier block behind a Tesira server.
struct tesira_param_address {
    std::int32_t block_type = 0;
    std::int32_t word_index = 0;

    friend bool operator==(const tesira_param_address &, const tesira_param_address &) = default;
};

// Alternative 0 Mirel, 1 Tesira.
using param_address = std::variant<mirel_param_address, tesira_param_address>;

// Empty (the word as a signed decimal integer) or one conversion object.
using param_conversion =
    std::variant<std::monostate, transp_float, lookup<unsigned, unsigned short>,
                 linear_scale<unsigned, float>>;

// Scope of a row: the frame row, or the channel row at position `channel`.
inline constexpr std::int32_t frame_scope = 0;
inline constexpr std::int32_t channel_scope = 1;

struct param_descriptor {
    param_address address;
    std::string key;                  // the frame or channel attribute it serves
    std::int32_t scope = frame_scope; // 0 frame row, any other value a channel row
    std::int32_t channel = -1;        // -1 on frame rows, 0..3 on channel rows
    bool read_only = false;           // the writers never send this row to the device
    param_conversion conversion;

    void set_mirel_address(const mirel_param_address &mirel) { address = mirel; }
    void set_tesira_address(const tesira_param_address &tesira) { address = tesira; }

    // The address of the given family, or nullptr when the row is of the
    // other one (a device handed a foreign row refuses it with code 1).
    const mirel_param_address *mirel_address() const {
        return std::get_if<mirel_param_address>(&address);
    }
    const tesira_param_address *tesira_address() const {
        return std::get_if<tesira_param_address>(&address);
    }
    bool is_channel_row() const { return scope != frame_scope; }

    friend bool operator==(const param_descriptor &, const param_descriptor &) = default;
};

} // namespace orv::amp
