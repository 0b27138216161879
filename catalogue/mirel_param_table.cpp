/*
 * Builds the Mirel parameter table once per process and hands it out, together with the lookup
 * that its profile rows convert through. make_rows describes each HBX command through
 * table_builder, whose device, channels and channels_by_key helpers expand a command and its key
 * slots into descriptor rows. append_mirel_param_rows then copies the finished rows into a
 * device's two lists. The lists receive the rows in exactly the order in which make_rows emits
 * them.
 */
#include "catalogue/mirel_param_table.h"

#include <algorithm>
#include <initializer_list>

namespace orv::amp {
namespace {

// kind becomes value_is_int: integer rows (1) write the word from to_raw_value, and decimal rows
// (0) write a number with two decimals.
enum class kind { integer, decimal };
enum class access { writable, read_only };
enum class monitoring { once, live };

// One key of a command: slot is the position of its value among the command's values, stored as
// retval_index.
struct key_slot {
    const char *key;
    int slot;
    access mode;
    monitoring live;
};

// Collects rows in call order, because every helper appends to the end, so the sequence of calls
// in make_rows is the table order.
struct table_builder {
    std::vector<mirel_param_row> rows;

    void append(const char *key, int scope, int channel, const char *command,
                const char *index_format, int values, int slot, kind type, access mode,
                monitoring live, const param_conversion &conversion = {}) {
        param_descriptor row;
        // values becomes num_retvals and slot becomes retval_index, so slot 1 of
        // Dev.Fuse.NominalCurrent is the second of its two values.
        row.set_mirel_address(mirel_param_address{command, index_format, values, slot,
                                                  type == kind::integer ? 1 : 0});
        row.key = key;
        row.scope = scope;
        row.channel = channel;
        row.read_only = mode == access::read_only;
        row.conversion = conversion;
        // live only marks the row here; append_mirel_param_rows later copies marked rows into
        // live_params.
        rows.push_back({row, live == monitoring::live});
    }

    // Device-level keys of one command, in the order given.
    void device(const char *command, int values, kind type, std::initializer_list<key_slot> keys) {
        for (const key_slot &k : keys) {
            // Frame rows get channel -1 and an empty index format, so their query is the command
            // and "?" alone, for example "Dev.Power?".
            append(k.key, frame_scope, -1, command, "", values, k.slot, type, k.mode, k.live);
        }
    }

    // Channel keys of one command: channel by channel, each channel's keys in
    // the order given.
    void channels(const char *command, const char *index_format, int values, kind type,
                  std::initializer_list<key_slot> keys, const param_conversion &conversion = {}) {
        // Channel-major: for Dev.Vigiltone.Signal the rows run t1_frequency, t2_frequency,
        // t1_amplitude, t2_amplitude of channel 0, then the same four of channel 1, and so on.
        for (int channel = 0; channel < 4; ++channel) {
            for (const key_slot &k : keys) {
                append(k.key, channel_scope, channel, command, index_format, values, k.slot, type,
                       k.mode, k.live, conversion);
            }
        }
    }

    // Channel keys of one command key by key: each key for channels 0..3.
    void channels_by_key(const char *command, const char *index_format, int values, kind type,
                         std::initializer_list<key_slot> keys) {
        // Key-major instead: Mod.Out.AmpVPL gives threshold for channels 0..3, then
        // actual_vpl_threshold for channels 0..3. These rows carry no conversion.
        for (const key_slot &k : keys) {
            channels(command, index_format, values, type, {k});
        }
    }
};

constexpr auto rw = access::writable;
constexpr auto ro = access::read_only;
constexpr auto once = monitoring::once;
constexpr auto live = monitoring::live;
constexpr auto integer = kind::integer;
constexpr auto decimal = kind::decimal;

std::vector<mirel_param_row> make_rows() {
    table_builder t;
    t.device("Dev.Power", 1, integer, {{"power_status", 0, ro, once}});
    t.channels("Dev.Pwr.Mute", "%d", 1, integer, {{"mute", 0, rw, once}});
    t.channels("Dev.Pwr.Attenuation", "%d", 1, decimal, {{"attenuation", 0, ro, live}});
    t.device("Dev.Fuse.NominalCurrent", 2, decimal,
             {{"fuse_current_limit", 0, rw, once}, {"fuse_actual_limit", 1, ro, live}});
    t.device("Dev.Fuse.Type", 1, integer, {{"fuse_type", 0, rw, once}});
    // Module outputs use "#%d", so channel 0 queries "Mod.Out.AmpGain?#1"; gain is the first of
    // the command's three values.
    t.channels("Mod.Out.AmpGain", "#%d", 3, decimal, {{"gain", 0, ro, live}});
    // actual_vpl_threshold is slot 3, the fourth of four values; slots 1 and 2 have no row.
    t.channels_by_key("Mod.Out.AmpVPL", "#%d", 4, decimal,
                      {{"threshold", 0, ro, live}, {"actual_vpl_threshold", 3, ro, live}});
    // Profile rows read their raw word through the lookup, so word 3 shows as "10".
    t.channels("Mod.Out.VPLProfile", "#%d", 1, integer, {{"profile", 0, ro, live}},
               mirel_profile_lookup());
    t.device("Dev.Frame.Temp", 2, integer,
             {{"temperature_psm", 0, ro, live}, {"temperature_slot", 1, ro, live}});
    t.channels("Dev.Pwr.Temp", "%d", 1, integer, {{"temperature", 0, ro, live}});
    t.channels_by_key("Dev.Vigiltone.RCable", "%d", 2, decimal,
                      {{"t1_cable_resistance", 0, rw, once}, {"t2_cable_resistance", 1, rw, once}});
    t.channels("Dev.Vigiltone.Signal", "%d", 4, decimal,
               {{"t1_frequency", 0, rw, once},
                {"t2_frequency", 1, rw, once},
                {"t1_amplitude", 2, rw, once},
                {"t2_amplitude", 3, rw, once}});
    t.channels("Dev.Vigiltone.Threshold", "%d", 4, decimal,
               {{"t1_lower_threshold", 0, rw, once},
                {"t2_lower_threshold", 1, rw, once},
                {"t1_upper_threshold", 2, rw, once},
                {"t2_upper_threshold", 3, rw, once}});
    t.channels("Dev.Vigiltone.Factor", "%d", 2, decimal,
               {{"t1_factor", 0, rw, once}, {"t2_factor", 1, rw, once}});
    t.channels("Dev.Vigiltone.RefImp", "%d", 2, decimal,
               {{"t1_ref_impedance", 0, rw, once}, {"t2_ref_impedance", 1, rw, once}});
    // One device value under two keys: both are slot 0 of the same command.
    t.channels("Dev.Vigiltone.Enable", "%d", 1, integer,
               {{"enabled_tones", 0, rw, once}, {"enabled_analyser", 0, rw, once}});
    t.channels("Dev.Vigiltone.Readings", "%d", 4, decimal,
               {{"t1_read_impedance", 0, ro, live}, {"t2_read_impedance", 1, ro, live}});
    t.device("Dev.KWM.Mode", 1, integer, {{"flexi_mode", 0, rw, once}});
    t.device("Dev.KWM.Enable", 1, integer, {{"flexi_enabled", 0, rw, once}});
    // These frame rows use the same keys and slots 2 and 3 as the channel rows added next.
    t.device("Dev.KWM.Capability", 4, decimal,
             {{"amp_max_out_voltage", 2, ro, once}, {"amp_max_out_current", 3, ro, once}});
    // Channel rows without an index: every channel reads the device-wide values.
    t.channels("Dev.KWM.Capability", "", 4, decimal,
               {{"flexi_max_no_protected_channels", 0, ro, once},
                {"flexi_amp_max_out_voltage", 1, ro, once},
                {"amp_max_out_voltage", 2, ro, once},
                {"amp_max_out_current", 3, ro, once}});
    t.channels("Dev.KWM.ProtDesired", "%d", 1, integer, {{"flexi_protected", 0, rw, once}});
    t.channels("Dev.KWM.ZNominalLoad", "%d", 1, decimal, {{"flexi_z_nominal_load", 0, rw, once}});
    t.channels("Dev.KWM.CrestFactor", "%d", 1, decimal, {{"flexi_crest_factor", 0, rw, once}});
    t.channels("Dev.KWM.DesiredVpl", "%d", 1, decimal, {{"flexi_desired_vpl", 0, rw, once}});
    t.device("Dev.SerialNumber", 1, integer, {{"serial_number", 0, ro, once}});
    // Moves the builder's vector out instead of copying it.
    return std::move(t.rows);
}

} // namespace

// First called from make_rows, because the profile rows copy this list into their conversion.
const lookup<unsigned, unsigned short> &mirel_profile_lookup() {
    // The static initialiser runs once, even with concurrent callers. Each append_lookup_pair
    // returns a new list that is assigned back, so the pairs keep the order given.
    static const lookup<unsigned, unsigned short> profiles = [] {
        lookup<unsigned, unsigned short> list;
        for (const auto &[raw, value] : {std::pair<unsigned, unsigned short>{0, 2},
                                         {1, 6},
                                         {2, 9},
                                         {3, 10},
                                         {4, 11},
                                         {5, 12}}) {
            list = append_lookup_pair(list, raw, value);
        }
        return list;
    }();
    return profiles;
}

const std::vector<mirel_param_row> &mirel_param_rows() {
    // Built on first use and kept for the life of the process; callers get a reference to it.
    static const std::vector<mirel_param_row> rows = make_rows();
    return rows;
}

void append_mirel_param_rows(std::vector<param_descriptor> &all_params,
                             std::vector<param_descriptor> &live_params) {
    const auto &rows = mirel_param_rows();
    // Counted on the first call only. This holds because the rows never change after construction,
    // and the count sizes the reserve for live_params.
    static const std::size_t live_rows = static_cast<std::size_t>(std::count_if(
        rows.begin(), rows.end(), [](const mirel_param_row &row) { return row.live; }));
    // Grows each list's capacity by what this call appends, so the pushes below do not reallocate.
    all_params.reserve(all_params.size() + rows.size());
    live_params.reserve(live_params.size() + live_rows);
    for (const mirel_param_row &row : rows) {
        if (row.live) {
            // A live row goes to both lists, so live_params holds copies of rows that are also in
            // all_params.
            live_params.push_back(row.descriptor);
        }
        all_params.push_back(row.descriptor);
    }
}

} // namespace orv::amp
