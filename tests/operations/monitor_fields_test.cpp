// The monitor vector in the data model: reason texts, which key each position
// fills, and what a failed or short read leaves.
#include "operations/monitor_fields.h"
#include "tests/operations/recording_device.h"

#include <gtest/gtest.h>

namespace tovo_test {
namespace {

// A frame row with id 1 and four channel rows with ids 11 to 14; each row starts with its id
// alone, so a size of 1 means nothing was written.
struct monitor_rows {
    orv::model frame{1};
    std::vector<orv::model> channels{orv::model(11), orv::model(12), orv::model(13),
                                     orv::model(14)};
};

TEST(monitor_fields_test, reason_codes_give_the_amplifiers_texts) {
    // Codes 0 and 46 give an empty text, and codes from 47 up, to the full 32-bit range, give
    // "Unknown: " and the decimal code.
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, ""},
        {1, "PSU SAFEMODE"},
        {14, "MAINS >400 VPK"},
        {22, "NO LOAD"},
        {24, "SERVICE CH."},
        {36, "TEMP WARN: PSU"},
        {45, "UPGRADE PSU"},
        {46, ""},
        {47, "Unknown: 47"},
        {63, "Unknown: 63"},
        {0xFFFFFFFF, "Unknown: 4294967295"},
    };
    for (const auto &[code, text] : cases)
        EXPECT_EQ(orv::reason_code_to_text(code), text) << code;
}

// The cases bear out this layout: positions 0 and 1 are the frame's level and reason, and 26 is
// its dirty flag. Channel c takes 2+6c to 7+6c as amplifier, load and signal level/reason pairs.
// For example, 20 is channel 3's amplifier level.
TEST(monitor_fields_test, each_position_of_the_vector_fills_its_key) {
    recording_device device;
    device.monitor_values.resize(27);
    // Even positions get 0 or 2 as levels, and odd ones 0, the empty reason; the lines below
    // overwrite the positions they check.
    for (int i = 0; i < 27; ++i)
        device.monitor_values[static_cast<std::size_t>(i)] = i % 2 == 0 ? i % 4 : 0;
    device.monitor_values[1] = 17;         // frame reason
    device.monitor_values[5] = 22;         // channel 0 load reason
    device.monitor_values[3 + 6 * 2] = 37; // channel 2 amplifier reason
    device.monitor_values[20] = 2;         // channel 3 amplifier level
    device.monitor_values[25] = 0xFFFF;    // channel 3 signal reason, beyond the table
    device.monitor_values[26] = 1;
    monitor_rows rows;
    bool offline = true;
    // A full read answers 0 and clears the offline flag it was given.
    EXPECT_EQ(orv::read_monitor_status(device, rows.frame, rows.channels, offline), 0u);
    EXPECT_FALSE(offline);

    EXPECT_EQ(rows.frame.get_string("mon_frame_status"), "0");
    EXPECT_EQ(rows.frame.get_string("mon_frame_reason"), "PSU FAULT");
    // Position 26 holds 1, so the dirty flag reads "1".
    EXPECT_EQ(rows.frame.get_string("mon_dirty_status"), "1");
    EXPECT_EQ(rows.frame.size(), 4u) << "id and three frame fields";
    EXPECT_EQ(rows.channels[0].get_string("mon_load_reason"), "NO LOAD");
    EXPECT_EQ(rows.channels[0].get_string("mon_load_status"), "0");
    EXPECT_EQ(rows.channels[2].get_string("mon_amp_reason"), "TEMP WARN");
    EXPECT_EQ(rows.channels[3].get_string("mon_amp_status"), "2");
    EXPECT_EQ(rows.channels[3].get_string("mon_signal_reason"), "Unknown: 65535");
    // Position 10 (2 + 6 + 2) is channel 1's load level: 10 % 4 gives "2".
    EXPECT_EQ(rows.channels[1].get_string("mon_load_status"), "2");
    for (const orv::model &channel : rows.channels)
        EXPECT_EQ(channel.size(), 7u) << "id and six channel fields";
}

// A failed read answers the device's code, here 13. It sets offline only from the timeout streak:
// 2 sets it and 0 clears it. The starting value is the opposite, so each case proves a change.
TEST(monitor_fields_test, a_failed_or_empty_read_writes_nothing) {
    for (const bool goes_offline : {false, true}) {
        recording_device device;
        device.monitor_code = 13;
        device.timeout_streak = goes_offline ? 2 : 0;
        monitor_rows rows;
        rows.frame.set("mon_frame_status", "1");
        bool offline = !goes_offline;
        EXPECT_EQ(orv::read_monitor_status(device, rows.frame, rows.channels, offline), 13u);
        EXPECT_EQ(offline, goes_offline);
        EXPECT_EQ(rows.frame.get_string("mon_frame_status"), "1");
        EXPECT_EQ(rows.channels[0].size(), 1u);
    }
    recording_device empty;
    monitor_rows rows;
    bool offline = true;
    // No values and no code still count as a failure (1), and the rows stay bare.
    EXPECT_EQ(orv::read_monitor_status(empty, rows.frame, rows.channels, offline), 1u)
        << "an answer without a status is a failed read";
    EXPECT_EQ(rows.frame.size(), 1u);
}

// Ten values reach channel 1's positions 8 and 9 only, and the frame's dirty flag at 26 lies past
// the end.
TEST(monitor_fields_test, positions_the_vector_or_the_rows_lack_are_skipped) {
    recording_device device;
    device.monitor_values.assign(10, 1); // frame and channel 0, part of channel 1
    orv::model frame(1);
    std::vector<orv::model> channels{orv::model(11), orv::model(12)};
    bool offline = false;
    EXPECT_EQ(orv::read_monitor_status(device, frame, channels, offline), 0u);
    EXPECT_EQ(channels[0].size(), 7u);
    EXPECT_EQ(channels[1].size(), 3u) << "amplifier level and reason only";
    EXPECT_FALSE(frame.has("mon_dirty_status"));

    // The rows keep what the first read wrote; a full vector then adds position 26.
    device.monitor_values.assign(27, 1);
    EXPECT_EQ(orv::read_monitor_status(device, frame, channels, offline), 0u);
    EXPECT_TRUE(frame.has("mon_dirty_status"));
}

// The frame's other monitor keys and the channels' network status are preset to show they survive
// the call untouched.
TEST(monitor_fields_test, offline_status_marks_only_the_own_aspects_unknown) {
    monitor_rows rows;
    for (const char *key : {"mon_chs_amp_status", "mon_dirty_status", "mon_network_status"})
        rows.frame.set(key, "0");
    rows.channels[0].set("mon_network_status", "online");
    orv::set_offline_status(rows.frame, rows.channels);
    EXPECT_EQ(rows.frame.get_string("mon_frame_status"), "3");
    EXPECT_EQ(rows.frame.get_string("mon_frame_reason"), "");
    EXPECT_EQ(rows.frame.get_string("mon_chs_amp_status"), "0");
    EXPECT_EQ(rows.frame.get_string("mon_dirty_status"), "0");
    // Six is the id, the three preset keys, and the frame status and reason that the call writes.
    EXPECT_EQ(rows.frame.size(), 6u);
    for (const orv::model &channel : rows.channels) {
        for (const char *aspect : {"amp", "load", "signal"}) {
            EXPECT_EQ(channel.get_string(std::string("mon_") + aspect + "_status"), "3");
            EXPECT_EQ(channel.get_string(std::string("mon_") + aspect + "_reason"), "");
        }
    }
    EXPECT_EQ(rows.channels[0].get_string("mon_network_status"), "online");
}

// A second init must not append a second copy of the tables.
TEST(monitor_fields_test, the_tables_are_built_once_whoever_asks) {
    orv::init_monitor_fields();
    orv::init_monitor_fields();
    ASSERT_EQ(orv::monitor_blocks().size(), 1u);
    EXPECT_EQ(orv::monitor_blocks()[0].fields.size(), 27u);
    EXPECT_EQ(orv::monitor_fields().size(), 27u);
    ASSERT_EQ(orv::impedance_blocks().size(), 4u);
    for (int c = 0; c < 4; ++c) {
        const orv::amp::param_block &block =
            orv::impedance_blocks()[static_cast<std::size_t>(c)].block;
        EXPECT_EQ(block.type, 4);
        // Each block spans 296 registers inclusive (1835 - 1540 + 1), and the next starts 296 on,
        // so the four blocks are contiguous.
        EXPECT_EQ(block.start, 1540 + 296 * c);
        EXPECT_EQ(block.end, 1835 + 296 * c);
    }
}

} // namespace
} // namespace tovo_test
