#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "catalogue/tesira_param_table.h"
#include "catalogue/value_text.h"

namespace {

using orv::amp::param_descriptor;
using orv::amp::tesira_param_table;

const param_descriptor *find_row(const std::vector<param_descriptor> &rows, const std::string &key,
                                 int channel) {
    for (const param_descriptor &row : rows)
        if (row.key == key && row.channel == channel)
            return &row;
    return nullptr;
}

TEST(TesiraParamTable, RowCountsFollowTheDictionaryVersion) {
    const auto &with = tesira_param_table(true);
    const auto &without = tesira_param_table(false);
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
