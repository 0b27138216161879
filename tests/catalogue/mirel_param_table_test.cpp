/*
 * Checks the Mirel parameter table against a documented text file and checks the command texts
 * built from its rows. documented_rows reads the file named by MIREL_PARAM_ROWS_FILE and groups
 * its keys into blocks. It then expands each channel-scoped key into four rows, one per channel,
 * in the order the device appends them. expect_row compares one generated descriptor with one
 * expanded row, field by field. Further tests fix the counts and order the transfer depends on,
 * then use find_row to check query texts, single-value setting texts and the canonical number
 * text.
 */
#include <gtest/gtest.h>

#include <boost/algorithm/string.hpp>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "catalogue/mirel_commands.h"
#include "catalogue/mirel_param_table.h"
#include "catalogue/value_text.h"

namespace {

using orv::amp::mirel_param_row;
using orv::amp::param_descriptor;

// One expanded row of the documented table. block is the block's position in the file counted from
// 1, scope is 0 for device rows and 1 otherwise, and channel is -1 until the rows are expanded.
struct expected_row {
    int block;
    std::string key;
    int scope;
    int channel;
    std::string command;
    std::string index;
    int values;
    int slot;
    int is_int;
    bool read_only;
    bool live;
    bool profile;
};

// Trims the text and drops one pair of enclosing double quotes; text that is not quoted at both
// ends comes back trimmed only.
std::string unquoted(std::string text) {
    boost::trim(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// Expands the documented table (tests/catalogue/mirel_param_rows.txt) into
// rows in the order the device appends them: within a block channel by
// channel, each channel's keys in the order listed, except blocks 7 and 11,
// which go key by key.
std::vector<expected_row> documented_rows() {
    std::ifstream in(MIREL_PARAM_ROWS_FILE);
    EXPECT_TRUE(in.good()) << MIREL_PARAM_ROWS_FILE;
    std::vector<std::vector<expected_row>> blocks; // per block, one entry per key (channel -1)
    std::string command;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> f;
        boost::split(f, line, boost::is_any_of("|"));
        // A line without exactly 11 '|'-separated fields fails the test and is skipped, so the
        // rows after it can still be compared.
        EXPECT_EQ(f.size(), 11u) << line;
        if (f.size() != 11) {
            continue;
        }
        for (auto &field : f) {
            boost::trim(field);
        }
        // A non-empty first column opens a new block; a line whose first column is empty adds a
        // key to the current block.
        if (!f[0].empty()) {
            blocks.emplace_back();
        }
        // The word same keeps the command of the previous line, and this carries across block
        // boundaries because command is never reset.
        if (f[3] != "same") {
            command = unquoted(f[3]);
        }
        const bool device_level = f[2] == "device";
        // The remaining columns give the index format (none stands for an empty one), the number
        // of returned values, this value's slot among them, the integer flag, read-only, live, and
        // whether the row converts by the profile lookup.
        blocks.back().push_back(expected_row{
            static_cast<int>(blocks.size()), unquoted(f[1]), device_level ? 0 : 1, -1, command,
            f[4] == "none" ? "" : unquoted(f[4]), std::stoi(f[5]), std::stoi(f[6]),
            f[7] == "integer" ? 1 : 0, f[8] == "yes", f[9] == "yes", f[10] == "profile lookup"});
    }
    std::vector<expected_row> rows;
    for (const auto &keys : blocks) {
        const int block = keys.front().block;
        // A device-level block, judged by its first key, keeps each key once with channel -1.
        // Blocks 7 and 11 repeat each key over channels 0 to 3 before moving to the next key.
        // Every other block repeats its whole key list once per channel. For keys a and b, the
        // first gives a0 a1 a2 a3 b0 and so on, the second a0 b0 a1 b1 and so on.
        if (keys.front().scope == 0) {
            rows.insert(rows.end(), keys.begin(), keys.end());
        } else if (block == 7 || block == 11) {
            for (const auto &key : keys) {
                for (int channel = 0; channel < 4; ++channel) {
                    rows.push_back(key);
                    rows.back().channel = channel;
                }
            }
        } else {
            for (int channel = 0; channel < 4; ++channel) {
                for (const auto &key : keys) {
                    rows.push_back(key);
                    rows.back().channel = channel;
                }
            }
        }
    }
    return rows;
}

void expect_row(const param_descriptor &actual, const expected_row &expected, std::size_t i) {
    // The trace names the row index and the key in every failure inside this function. The address
    // is asserted to be non-null before its command fields are read.
    SCOPED_TRACE("row " + std::to_string(i) + " " + expected.key);
    EXPECT_EQ(actual.key, expected.key);
    EXPECT_EQ(actual.scope, expected.scope);
    EXPECT_EQ(actual.channel, expected.channel);
    EXPECT_EQ(actual.read_only, expected.read_only);
    const auto *address = actual.mirel_address();
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->command, expected.command);
    EXPECT_EQ(address->index_format, expected.index);
    EXPECT_EQ(address->num_retvals, expected.values);
    EXPECT_EQ(address->retval_index, expected.slot);
    EXPECT_EQ(address->value_is_int, expected.is_int);
    // A row marked for the profile lookup must hold exactly that conversion; every other Mirel row
    // must hold none.
    if (expected.profile) {
        EXPECT_EQ(actual.conversion, orv::amp::param_conversion{orv::amp::mirel_profile_lookup()});
    } else {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(actual.conversion));
    }
}

TEST(MirelParamTable, EveryRowAsDocumented) {
    const std::vector<expected_row> expected = documented_rows();
    // 143 is the row count after expansion. It is asserted so that a short or unreadable file
    // stops the test before rows are compared by index.
    ASSERT_EQ(expected.size(), 143u);

    std::vector<param_descriptor> all = {param_descriptor{}};
    std::vector<param_descriptor> live;
    all.clear();
    orv::amp::append_mirel_param_rows(all, live);
    ASSERT_EQ(all.size(), expected.size());
    std::vector<param_descriptor> expected_live;
    for (std::size_t i = 0; i < all.size(); ++i) {
        expect_row(all[i], expected[i], i);
        if (expected[i].live) {
            expected_live.push_back(all[i]);
        }
    }
    EXPECT_EQ(live, expected_live); // the same rows, in the same relative order
    // 35 of the rows are live, and the first of them is channel 0's attenuation.
    EXPECT_EQ(live.size(), 35u);
    EXPECT_EQ(live.front().key, "attenuation");
    EXPECT_EQ(live.front().channel, 0);
}

TEST(MirelParamTable, OrderAndCountsTheTransferReliesOn) {
    std::vector<param_descriptor> all, live;
    orv::amp::append_mirel_param_rows(all, live);
    EXPECT_EQ(all.front().key, "power_status");
    EXPECT_EQ(orv::amp::mirel_query_text(all.front(), *all.front().mirel_address()), "Dev.Power?");
    EXPECT_EQ(all.back().key, "serial_number");
    int device_rows = 0;
    std::set<std::string> keys;
    for (const auto &row : all) {
        device_rows += row.scope == 0 ? 1 : 0;
        keys.insert(row.key);
    }
    // Across the 143 rows there are 11 device-level rows and 42 distinct keys.
    EXPECT_EQ(device_rows, 11);
    EXPECT_EQ(keys.size(), 42u);

    // A second fill appends the same rows again: the device empties its lists first.
    orv::amp::append_mirel_param_rows(all, live);
    // 286 and 70 are exactly twice 143 and 35: nothing already in the vectors is replaced or
    // merged.
    EXPECT_EQ(all.size(), 286u);
    EXPECT_EQ(live.size(), 70u);
}

struct command_case {
    const char *key;
    int channel;
    const char *query;
};

// Returns the first row of mirel_param_rows() with this key and channel. When none matches it
// throws, and gtest reports that as a failure of the calling test.
const param_descriptor &find_row(const char *key, int channel) {
    for (const auto &row : orv::amp::mirel_param_rows()) {
        if (row.descriptor.key == key && row.descriptor.channel == channel) {
            return row.descriptor;
        }
    }
    throw std::runtime_error(std::string("no row ") + key);
}

TEST(MirelCommands, QueryTexts) {
    // Channels appear counted from 1 in the queries: channel 2 asks for ?3, and channel 3 asks for
    // ?#4 where the index format adds '#'. Device rows, and amp_max_out_voltage on any channel,
    // send their query with no index.
    const std::vector<command_case> cases = {
        {"mute", 2, "Dev.Pwr.Mute?3"},
        {"gain", 3, "Mod.Out.AmpGain?#4"},
        {"fuse_type", -1, "Dev.Fuse.Type?"},
        {"amp_max_out_voltage", 0, "Dev.KWM.Capability?"},
        {"amp_max_out_voltage", 2, "Dev.KWM.Capability?"},
        {"amp_max_out_voltage", -1, "Dev.KWM.Capability?"},
        {"t2_amplitude", 1, "Dev.Vigiltone.Signal?2"},
    };
    for (const auto &c : cases) {
        const auto &row = find_row(c.key, c.channel);
        EXPECT_EQ(orv::amp::mirel_query_text(row, *row.mirel_address()), c.query) << c.key;
    }
}

struct write_case {
    const char *key;
    int channel;
    const char *text;
    std::uint32_t code;
    const char *setting; // "" when refused
};

TEST(MirelCommands, SingleValueSettings) {
    // A setting text is the command, '=', the formatted index and the value. Mute on channel 3
    // gives Dev.Pwr.Mute=4 -3, a device row with an empty index leaves a space after '=', and
    // decimal rows print two decimals. A refused text, such as a word, a text with no profile
    // pair, nan or 1e40, returns 1 and leaves values untouched.
    const std::vector<write_case> cases = {
        {"mute", 0, "1", 0, "Dev.Pwr.Mute=1 1"},
        {"mute", 3, "-3", 0, "Dev.Pwr.Mute=4 -3"},
        {"fuse_type", -1, "2", 0, "Dev.Fuse.Type= 2"},
        {"flexi_z_nominal_load", 1, "8", 0, "Dev.KWM.ZNominalLoad=2 8.00"},
        {"flexi_desired_vpl", 0, "12.345", 0, "Dev.KWM.DesiredVpl=1 12.35"},
        {"profile", 0, "9", 0, "Mod.Out.VPLProfile=#1 2"},
        {"profile", 0, "7", 1, ""},
        {"mute", 0, "on", 1, ""},
        {"flexi_crest_factor", 0, "abc", 1, ""},
        {"flexi_crest_factor", 0, "nan", 1, ""},
        {"flexi_crest_factor", 0, "1e40", 1, ""},
    };
    for (const auto &c : cases) {
        const auto &row = find_row(c.key, c.channel);
        const auto &address = *row.mirel_address();
        std::string values = "untouched";
        EXPECT_EQ(orv::amp::mirel_single_value_text(row, address, c.text, values), c.code)
            << c.key << " " << c.text;
        if (c.code == 0) {
            EXPECT_EQ(orv::amp::mirel_setting_text(row, address, values), c.setting) << c.key;
        } else {
            EXPECT_EQ(values, "untouched") << c.key;
        }
    }
}

TEST(MirelCommands, MultiValueTextIsCheckedAndCanonical) {
    struct canonical_case {
        const char *text;
        bool is_int;
        const char *out; // nullptr when refused
    };
    // Integer text may be any signed or unsigned 32-bit number, from -2147483648 to 4294967295,
    // and surrounding blanks and a leading '+' are dropped. Decimal text is printed again, so 0.50
    // becomes 0.5 and 1e3 becomes 1000. A second number, a comma, hex, nan, inf or a trailing
    // command returns false and leaves out untouched.
    const std::vector<canonical_case> cases = {
        {"7", true, "7"},
        {" +7\t", true, "7"},
        {"-2147483648", true, "-2147483648"},
        {"4294967295", true, "4294967295"},
        {"4294967296", true, nullptr},
        {"7.5", true, nullptr},
        {"1 2", true, nullptr},
        {"", true, nullptr},
        {"0.50", false, "0.5"},
        {"1e3", false, "1000"},
        {"-2.25", false, "-2.25"},
        {"0.1", false, "0.1"},
        {"nan", false, nullptr},
        {"inf", false, nullptr},
        {"1,2", false, nullptr},
        {"0.5 0.6", false, nullptr},
        {"+", false, nullptr},
        {"0x10", false, nullptr},
        {"5;Dev.Power=0", false, nullptr},
    };
    for (const auto &c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(orv::amp::canonical_number_text(c.text, c.is_int, out), c.out != nullptr)
            << c.text;
        EXPECT_EQ(out, c.out ? c.out : "untouched") << c.text;
    }
}

} // namespace
