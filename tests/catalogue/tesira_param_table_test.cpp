/*
 * Checks the Tesira parameter table for both dictionary versions against a documented text file,
 * then checks where chosen rows sit, which rows are live and how rows convert. documented_rows
 * reads TESIRA_PARAM_ROWS_FILE section by section. It turns each line into a documented_key with
 * parse_word and named_conversion, then expands the key into descriptors per channel, leaving out
 * version-18 keys when building the older table. The tests compare those descriptors and their
 * live flags with tesira_param_table, then use find_row to check addresses, counts and scale
 * conversions.
 */
#include <gtest/gtest.h>

#include <boost/algorithm/string.hpp>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue/conversions.h"
#include "catalogue/tesira_param_table.h"
#include "catalogue/value_text.h"

namespace {

using orv::amp::param_conversion;
using orv::amp::param_descriptor;
using orv::amp::tesira_param_table;

// One documented key before it is expanded; channels says whether it is repeated over channels 0
// to 3 or gives a single frame row.
struct documented_key {
    std::string key;
    bool channels;
    int block;
    int word_base; // the word is word_base + word_step * c
    int word_step;
    bool read_only;
    param_conversion conversion;
    bool live;
    bool version_18; // exists only from dictionary version 18.0
};

// "21c + 1", "2 + 5c", "c", "69": base and step of the word in the channel c.
bool parse_word(std::string text, int &base, int &step) {
    // Spaces are removed and the text is split at '+'. A term ending in c adds to the step, with a
    // bare c counting as 1, and any other term adds to the base. For 21c + 1 that is base 1 and
    // step 21, so channel 2 sits at word 43. An empty term, from a doubled or trailing '+', makes
    // it return false.
    boost::erase_all(text, " ");
    std::vector<std::string> terms;
    boost::split(terms, text, boost::is_any_of("+"));
    base = 0;
    step = 0;
    for (const std::string &term : terms) {
        if (term.empty())
            return false;
        if (term.back() == 'c')
            step += term.size() == 1 ? 1 : std::stoi(term.substr(0, term.size() - 1));
        else
            base += std::stoi(term);
    }
    return true;
}

param_conversion named_conversion(const std::string &name) {
    const std::map<std::string, param_conversion> names{
        {"none", std::monostate{}},
        {"transp_float", orv::transp_float{}},
        {"attenuation_scale", orv::attenuation_scale},
        {"vpl_scale", orv::vpl_scale},
        {"fuse_current_scale", orv::fuse_current_scale},
        {"factor_scale", orv::factor_scale},
        {"impedance_scale", orv::impedance_scale},
        {"amplitude_scale", orv::amplitude_scale},
        {"frequency_scale", orv::frequency_scale},
        {"cable_resistance_scale", orv::cable_resistance_scale},
    };
    // An unknown name fails the test and yields a default-constructed conversion, so the row can
    // still be built and compared.
    const auto found = names.find(name);
    EXPECT_NE(found, names.end()) << "unknown conversion " << name;
    return found == names.end() ? param_conversion{} : found->second;
}

// Expands the documented table (tests/catalogue/tesira_param_rows.txt) into
// the rows a device of the given dictionary version holds, in table order.
std::vector<param_descriptor> documented_rows(bool version_18, std::vector<bool> &live) {
    std::ifstream in(TESIRA_PARAM_ROWS_FILE);
    EXPECT_TRUE(in.good()) << TESIRA_PARAM_ROWS_FILE;
    std::vector<std::pair<bool, std::vector<documented_key>>> sections; // channel by channel?
    for (std::string line; std::getline(in, line);) {
        boost::trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // A header line opens a section and sets how its keys expand; a data line is dropped when
        // it does not have 8 fields or when no header has come before it.
        if (line == "[key by key]" || line == "[channel by channel]") {
            sections.push_back({line == "[channel by channel]", {}});
            continue;
        }
        std::vector<std::string> f;
        boost::split(f, line, boost::is_any_of("|"));
        EXPECT_EQ(f.size(), 8u) << line;
        if (f.size() != 8 || sections.empty())
            continue;
        for (auto &field : f)
            boost::trim(field);
        // Columns are the key, channels or not, the block, the word expression, read-only, the
        // conversion name, live, and the dictionary version the key first appears in; only 18.0
        // marks a version-18 key.
        documented_key k{f[0],
                         f[1] == "channels",
                         std::stoi(f[2]),
                         0,
                         0,
                         f[4] == "yes",
                         named_conversion(f[5]),
                         f[6] == "live",
                         f[7] == "18.0"};
        EXPECT_TRUE(parse_word(f[3], k.word_base, k.word_step)) << line;
        sections.back().second.push_back(k);
    }
    std::vector<param_descriptor> rows;
    const auto add = [&](const documented_key &k, int channel) {
        // A version-18 key is skipped when building the older table, and neither a row nor a live
        // flag is pushed for it, so live stays index-aligned with rows. A frame row (channel -1)
        // takes the base word alone and frame scope.
        if (k.version_18 && !version_18)
            return;
        param_descriptor row;
        row.set_tesira_address({k.block, k.word_base + k.word_step * (channel < 0 ? 0 : channel)});
        row.key = k.key;
        row.scope = channel < 0 ? orv::amp::frame_scope : orv::amp::channel_scope;
        row.channel = channel;
        row.read_only = k.read_only;
        row.conversion = k.conversion;
        rows.push_back(row);
        live.push_back(k.live);
    };
    for (const auto &[channel_by_channel, keys] : sections) {
        // A channel-by-channel section gives every key for channel 0, then every key for channel
        // 1, and so on. A key-by-key section gives all channels of one key before the next, and a
        // key without channels once.
        if (channel_by_channel) {
            for (int c = 0; c < 4; ++c)
                for (const documented_key &k : keys)
                    add(k, k.channels ? c : -1);
        } else {
            for (const documented_key &k : keys) {
                if (!k.channels)
                    add(k, -1);
                else
                    for (int c = 0; c < 4; ++c)
                        add(k, c);
            }
        }
    }
    return rows;
}

std::string row_name(const param_descriptor &row) {
    // Formats key/channel at block:word for failure messages, or notes that the row has no Tesira
    // address.
    const auto *address = row.tesira_address();
    return row.key + "/" + std::to_string(row.channel) + " at " +
           (address
                ? std::to_string(address->block_type) + ":" + std::to_string(address->word_index)
                : "(no Tesira address)");
}

TEST(TesiraParamTable, EveryRowAsDocumented) {
    for (const bool version_18 : {true, false}) {
        // Both dictionary versions are compared against the same file, and the older one only
        // lacks the version-18 keys.
        SCOPED_TRACE(version_18 ? "version 18.0 or later" : "before version 18.0");
        std::vector<bool> live_flags;
        const std::vector<param_descriptor> expected = documented_rows(version_18, live_flags);
        const auto &table = tesira_param_table(version_18);
        ASSERT_EQ(table.all.size(), expected.size());
        std::vector<param_descriptor> expected_live;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(table.all[i], expected[i]) << "row " << i << ": " << row_name(table.all[i])
                                                 << ", documented " << row_name(expected[i]);
            // live_flags received one entry for each expected row, pushed alongside it, so the
            // same index selects both.
            if (live_flags[i])
                expected_live.push_back(expected[i]);
        }
        // The live rows are copies of the same rows, in the same order.
        EXPECT_EQ(table.live, expected_live);
    }
}

const param_descriptor *find_row(const std::vector<param_descriptor> &rows, const std::string &key,
                                 int channel) {
    // Returns the first row with this key and channel, or nullptr; the pointer points into rows
    // and is valid only while that vector lives.
    for (const param_descriptor &row : rows)
        if (row.key == key && row.channel == channel)
            return &row;
    return nullptr;
}

TEST(TesiraParamTable, RowCountsFollowTheDictionaryVersion) {
    const auto &with = tesira_param_table(true);
    const auto &without = tesira_param_table(false);
    // The newer dictionary adds four rows, and none of them is live because both tables have 19
    // live rows. t2_cable_resistance on channel 0 is among the rows only the newer table has.
    EXPECT_EQ(with.all.size(), 141u);
    EXPECT_EQ(without.all.size(), 137u);
    EXPECT_EQ(with.live.size(), 19u);
    EXPECT_EQ(without.live.size(), 19u);
    EXPECT_EQ(find_row(without.all, "t2_cable_resistance", 0), nullptr);
    ASSERT_NE(find_row(with.all, "t1_cable_resistance", 3), nullptr);
    // Built once: the same rows on every call.
    EXPECT_EQ(&tesira_param_table(true), &with);
}

TEST(TesiraParamTable, RowsSitWhereTheAmplifierKeepsThem) {
    struct Case {
        const char *key;
        int channel;
        int block;
        int word;
        bool read_only;
    };
    // Words follow base plus step times channel: mute at word 0 on channel 0 and at word 15 on
    // channel 3 is a step of 5. Rows with channel -1 are frame rows with scope 0.
    // amp_max_out_voltage has both a frame row and channel rows, all at block 0 word 15.
    const std::vector<Case> cases{
        {"mute", 0, 2, 0, true},
        {"mute", 3, 2, 15, true},
        {"sensitivity", 1, 2, 7, false},
        {"attenuation", 2, 2, 11, false},
        {"temperature_psm", -1, 3, 1, true},
        {"temperature", 3, 3, 6, true},
        {"actual_vpl_threshold", 2, 16, 2, true},
        {"profile", 1, 16, 5, false},
        {"threshold", 3, 16, 40, false},
        {"fuse_current_limit", -1, 32, 0, false},
        {"fuse_actual_limit", -1, 32, 69, true},
        {"fuse_type", -1, 32, 1, false},
        {"t1_amplitude", 0, 5, 1, false},
        {"t1_read_impedance", 2, 5, 56, false},
        {"t1_cable_resistance", 1, 5, 32, false},
        {"t2_cable_resistance", 3, 5, 83, false},
        {"t2_frequency", 3, 5, 80, false},
        {"flexi_enabled", -1, 18, 0, false},
        {"amp_max_out_voltage", -1, 0, 15, true},
        {"amp_max_out_voltage", 2, 0, 15, true},
        {"amp_max_out_current", 1, 0, 16, true},
        {"flexi_max_no_protected_channels", 0, 18, 1, true},
        {"flexi_amp_max_out_voltage", 3, 18, 2, true},
        {"flexi_protected", 2, 18, 48, false},
        {"flexi_desired_vpl", 3, 18, 67, false},
        {"serial_number", -1, 0, 14, true},
    };
    const auto &rows = tesira_param_table(true).all;
    for (const Case &c : cases) {
        const param_descriptor *row = find_row(rows, c.key, c.channel);
        ASSERT_NE(row, nullptr) << c.key << " " << c.channel;
        ASSERT_NE(row->tesira_address(), nullptr) << c.key;
        EXPECT_EQ(row->tesira_address()->block_type, c.block) << c.key << " " << c.channel;
        EXPECT_EQ(row->tesira_address()->word_index, c.word) << c.key << " " << c.channel;
        EXPECT_EQ(row->read_only, c.read_only) << c.key;
        EXPECT_EQ(row->scope, c.channel == -1 ? 0 : 1) << c.key;
    }
    EXPECT_EQ(rows.front().key, "mute");
    EXPECT_EQ(rows.back().key, "serial_number");
    EXPECT_EQ(rows[33].key, "t1_amplitude"); // first pilot-tone row
}

TEST(TesiraParamTable, KeysAndOrderOfTheLiveRows) {
    std::vector<std::string> live;
    for (const param_descriptor &row : tesira_param_table(true).live)
        live.push_back(row.key + "/" + std::to_string(row.channel));
    // The live rows keep table order: frame temperatures first, then channel temperatures,
    // thresholds and the fuse limit, then read impedances alternating t1 and t2 within each
    // channel, as a channel-by-channel section expands them.
    const std::vector<std::string> expected{
        "temperature_psm/-1",     "temperature_slot/-1",    "temperature/0",
        "temperature/1",          "temperature/2",          "temperature/3",
        "actual_vpl_threshold/0", "actual_vpl_threshold/1", "actual_vpl_threshold/2",
        "actual_vpl_threshold/3", "fuse_actual_limit/-1",   "t1_read_impedance/0",
        "t2_read_impedance/0",    "t1_read_impedance/1",    "t2_read_impedance/1",
        "t1_read_impedance/2",    "t2_read_impedance/2",    "t1_read_impedance/3",
        "t2_read_impedance/3"};
    EXPECT_EQ(live, expected);

    std::set<std::string> keys;
    std::set<std::string> read_only;
    for (const param_descriptor &row : tesira_param_table(true).all) {
        keys.insert(row.key);
        if (row.read_only)
            read_only.insert(row.key);
    }
    // There are 40 distinct keys across the rows. A key counts as read-only here if any of its
    // rows is read-only.
    EXPECT_EQ(keys.size(), 40u);
    EXPECT_EQ(read_only, (std::set<std::string>{
                             "mute", "temperature_psm", "temperature_slot", "temperature",
                             "actual_vpl_threshold", "fuse_actual_limit", "amp_max_out_voltage",
                             "amp_max_out_current", "flexi_max_no_protected_channels",
                             "flexi_amp_max_out_voltage", "serial_number"}));
}

TEST(TesiraParamTable, RowsConvertByTheirScales) {
    struct Case {
        const char *key;
        int channel;
        uint32_t word;
        const char *text;
    };
    // sensitivity has no conversion, so the all-ones word reads as signed -1, and
    // flexi_z_nominal_load reads its word as float bits. The other rows scale as in the conversion
    // tests, and attenuation -10 writes back as word 40.
    const std::vector<Case> cases{
        {"threshold", 0, 999822, "100000.000000"},
        {"threshold", 0, 0, "17.799999"},
        {"attenuation", 0, 40, "-10.000000"},
        {"sensitivity", 0, 0xFFFFFFFF, "-1"},
        {"t1_ref_impedance", 0, 8000, "8.000001"},
        {"flexi_z_nominal_load", 0, 0x41000000, "8.000000"},
        {"fuse_current_limit", -1, 320, "32.000000"},
    };
    const auto &rows = tesira_param_table(true).all;
    for (const Case &c : cases) {
        const param_descriptor *row = find_row(rows, c.key, c.channel);
        ASSERT_NE(row, nullptr) << c.key;
        EXPECT_EQ(orv::amp::from_raw_value(row->conversion, c.word), c.text) << c.key;
    }
    EXPECT_EQ(orv::amp::to_raw_value(find_row(rows, "attenuation", 1)->conversion, "-10"), 40u);
}

} // namespace
