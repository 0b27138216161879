/*
 * Builds the parameter table of an amplifier behind a Tesira server, in two variants that differ
 * only by the t2_cable_resistance rows. build_rows drives table_builder, whose frame, channel and
 * channels helpers append rows to one shared tesira_param_rows. A live row goes to both of its
 * lists, and the order of calls is the table order. tesira_param_table returns one of the two
 * sets, each built once and kept for the process.
 */
#include "catalogue/tesira_param_table.h"

#include <string>

#include "catalogue/conversions.h"

namespace orv::amp {

namespace {

// Block types of the amplifier's parameter words.
constexpr int kAmplifierBlock = 0;
// Word indices in the rows below count within each of these blocks.
constexpr int kChannelBlock = 2;
constexpr int kTemperatureBlock = 3;
constexpr int kPilotToneBlock = 5;
constexpr int kVplBlock = 16;
constexpr int kFlexiBlock = 18;
constexpr int kFuseBlock = 32;

// Each channel owns this many words of the pilot-tone block.
constexpr int kPilotToneWordsPerChannel = 21;
// Each channel's flexi settings: 16 words apart from word 16 on.
constexpr int kFlexiWordsPerChannel = 16;

// Holds a reference to the rows being filled, so it must not outlive them; build_rows keeps both
// in one scope.
class table_builder {
public:
    explicit table_builder(tesira_param_rows &rows) : rows_(rows) {}

    void frame(const char *key, int block, int word, bool read_only, param_conversion conversion,
               bool live = false) {
        add(key, frame_scope, -1, block, word, read_only, std::move(conversion), live);
    }
    // c is the channel 0..3, and block and word become the row's Tesira address.
    void channel(const char *key, int c, int block, int word, bool read_only,
                 param_conversion conversion, bool live = false) {
        add(key, channel_scope, c, block, word, read_only, std::move(conversion), live);
    }
    // The four channel rows of one key, channel 0 first; word(c) is channel c's word.
    template <typename Word>
    void channels(const char *key, int block, Word word, bool read_only,
                  const param_conversion &conversion, bool live = false) {
        // Channel 0 comes first, so the four rows of one key sit next to each other.
        for (int c = 0; c < 4; ++c)
            channel(key, c, block, word(c), read_only, conversion, live);
    }

private:
    void add(const char *key, int scope, int c, int block, int word, bool read_only,
             param_conversion conversion, bool live) {
        param_descriptor row;
        row.set_tesira_address({block, word});
        row.key = key;
        row.scope = scope;
        row.channel = c;
        row.read_only = read_only;
        // Each row gets its own conversion: channels passes it by reference, and channel takes a
        // fresh copy on every call.
        row.conversion = std::move(conversion);
        rows_.all.push_back(row);
        // A live row is copied into live as well as all, both in call order.
        if (live)
            rows_.live.push_back(row);
    }

    tesira_param_rows &rows_;
};

constexpr bool kReadOnly = true;
constexpr bool kWritable = false;
constexpr bool kLive = true;
const param_conversion kNone{};

tesira_param_rows build_rows(bool with_t2_cable_resistance) {
    tesira_param_rows rows;
    table_builder t(rows);

    // The channel block gives each channel five words: mute at 5c, attenuation at 5c+1 and
    // sensitivity at 5c+2, so channel 3's attenuation is word 16.
    t.channels(
        "mute", kChannelBlock, [](int c) { return 5 * c; }, kReadOnly, kNone);
    t.channels(
        "sensitivity", kChannelBlock, [](int c) { return 2 + 5 * c; }, kWritable, kNone);
    t.channels(
        "attenuation", kChannelBlock, [](int c) { return 1 + 5 * c; }, kWritable,
        attenuation_scale);
    // Temperatures use words 1 and 2 for the frame and 3 + c per channel, so channel 0 reads word
    // 3 and channel 3 reads word 6.
    t.frame("temperature_psm", kTemperatureBlock, 1, kReadOnly, kNone, kLive);
    t.frame("temperature_slot", kTemperatureBlock, 2, kReadOnly, kNone, kLive);
    t.channels(
        "temperature", kTemperatureBlock, [](int c) { return 3 + c; }, kReadOnly, kNone, kLive);
    // VPL block: actual threshold at c, profile at 4 + c and threshold at 37 + c; the actual and
    // the set threshold both use vpl_scale.
    t.channels(
        "actual_vpl_threshold", kVplBlock, [](int c) { return c; }, kReadOnly, vpl_scale, kLive);
    t.channels(
        "profile", kVplBlock, [](int c) { return 4 + c; }, kWritable, kNone);
    t.channels(
        "threshold", kVplBlock, [](int c) { return 37 + c; }, kWritable, vpl_scale);
    // The set and actual fuse limits are words 0 and 69 of the fuse block, both on
    // fuse_current_scale.
    t.frame("fuse_current_limit", kFuseBlock, 0, kWritable, fuse_current_scale);
    t.frame("fuse_actual_limit", kFuseBlock, 69, kReadOnly, fuse_current_scale, kLive);
    t.frame("fuse_type", kFuseBlock, 1, kWritable, kNone);

    // One pilot-tone key: its offset within a channel's 21 words, its conversion and whether
    // monitoring re-reads it.
    struct pilot_tone_row {
        const char *key;
        int offset;
        param_conversion conversion;
        bool live;
    };
    // Listed by offset except t1_cable_resistance (offset 11), placed last, so within each channel
    // it comes just before an added t2_cable_resistance row.
    std::vector<pilot_tone_row> pilot_tone{
        {"t1_amplitude", 1, factor_scale, false},
        {"t2_amplitude", 2, factor_scale, false},
        {"t1_upper_threshold", 3, impedance_scale, false},
        {"t2_upper_threshold", 4, impedance_scale, false},
        {"t1_lower_threshold", 5, impedance_scale, false},
        {"t2_lower_threshold", 6, impedance_scale, false},
        {"t1_ref_impedance", 7, impedance_scale, false},
        {"t2_ref_impedance", 8, impedance_scale, false},
        {"t1_factor", 9, amplitude_scale, false},
        {"t2_factor", 10, amplitude_scale, false},
        {"enabled_tones", 12, kNone, false},
        {"enabled_analyser", 13, kNone, false},
        {"t1_read_impedance", 14, impedance_scale, true},
        {"t2_read_impedance", 15, impedance_scale, true},
        {"t1_frequency", 16, frequency_scale, false},
        {"t2_frequency", 17, frequency_scale, false},
        {"t1_cable_resistance", 11, cable_resistance_scale, false},
    };
    // Offset 20 is the last of a channel's 21 words, so channel 3's row is word 83.
    if (with_t2_cable_resistance)
        pilot_tone.push_back({"t2_cable_resistance", 20, cable_resistance_scale, false});
    // Channel-major: every pilot-tone key of channel 0, then channel 1, and so on; channel 2's
    // t1_frequency is word 21 * 2 + 16 = 58.
    for (int c = 0; c < 4; ++c)
        for (const pilot_tone_row &row : pilot_tone)
            t.channel(row.key, c, kPilotToneBlock, kPilotToneWordsPerChannel * c + row.offset,
                      kWritable, row.conversion, row.live);

    t.frame("flexi_enabled", kFlexiBlock, 0, kWritable, kNone);
    // Frame rows for the amplifier's limits; the loop below adds channel rows that read the same
    // words 15 and 16.
    t.frame("amp_max_out_voltage", kAmplifierBlock, 15, kReadOnly, kNone);
    t.frame("amp_max_out_current", kAmplifierBlock, 16, kReadOnly, kNone);

    // The first four keys read amplifier-wide words, copied into every channel row.
    for (int c = 0; c < 4; ++c) {
        // Per-channel flexi words start at 16: channel 0 uses words 16..19 and channel 3 uses
        // words 64..67.
        const int flexi = kFlexiWordsPerChannel + kFlexiWordsPerChannel * c;
        t.channel("amp_max_out_voltage", c, kAmplifierBlock, 15, kReadOnly, kNone);
        t.channel("amp_max_out_current", c, kAmplifierBlock, 16, kReadOnly, kNone);
        t.channel("flexi_max_no_protected_channels", c, kFlexiBlock, 1, kReadOnly, kNone);
        // transp_float rows carry a float bit for bit in the raw word.
        t.channel("flexi_amp_max_out_voltage", c, kFlexiBlock, 2, kReadOnly, transp_float{});
        t.channel("flexi_protected", c, kFlexiBlock, flexi, kWritable, kNone);
        t.channel("flexi_z_nominal_load", c, kFlexiBlock, flexi + 1, kWritable, transp_float{});
        t.channel("flexi_crest_factor", c, kFlexiBlock, flexi + 2, kWritable, transp_float{});
        t.channel("flexi_desired_vpl", c, kFlexiBlock, flexi + 3, kWritable, transp_float{});
    }

    t.frame("serial_number", kAmplifierBlock, 14, kReadOnly, kNone);
    return rows;
}

} // namespace

// Both statics are built on the first call, whatever its argument, because control passes both
// declarations; later calls only choose one.
const tesira_param_rows &tesira_param_table(bool with_t2_cable_resistance) {
    static const tesira_param_rows with_rows = build_rows(true);
    static const tesira_param_rows without_rows = build_rows(false);
    return with_t2_cable_resistance ? with_rows : without_rows;
}

} // namespace orv::amp
