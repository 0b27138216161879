/*
 * Checks how CR36MonitorData::Decode splits fifteen monitor words. Word 0 is the amplifier status
 * with four bits masked off, and words 1 to 8 are status and measurement pairs for four channels.
 * Words 9 to 11 are kept whole, word 12 holds flags, word 13 four offset readings, and word 14 is
 * not decoded. convToChEnum maps channel numbers 0 to 3 to the channel enum.
 */
#include <gtest/gtest.h>

#include <array>

#include "driver/r36_monitor_data.h"

namespace {

using Words = std::array<uint32_t, 15>;

TEST(MonitorData, AmplifierStatusDropsItsFourForeignBits) {
    Words words{};
    words[0] = 0xFFFFFFFF;
    CR36MonitorData data;
    EXPECT_TRUE(data.Decode(words.data()));
    // 0xFFFF93FF clears bits 10, 11, 13 and 14 (0x6C00) of the status word.
    EXPECT_EQ(data.GetAmplifierStatus(), 0xFFFF93FFu);
}

TEST(MonitorData, ChannelRecordsComeFromTheirOwnWords) {
    Words words{};
    for (int c = 0; c < 4; ++c) {
        words[1 + 2 * c] = 0xA0000000u + c;               // status
        // Measurement bytes read from the top down: power, voltage, current, then gain reduction
        // in the low byte; adding 0x01010101 times c raises each byte by c.
        words[2 + 2 * c] = 0x11223344u + 0x01010101u * c; // power, voltage, current, gain
    }
    CR36MonitorData data;
    data.Decode(words.data());
    for (int c = 0; c < 4; ++c) {
        MonitorChannel channel{};
        ASSERT_TRUE(convToChEnum(c, channel));
        EXPECT_EQ(data.GetChannelStatus(channel), 0xA0000000u + c);
        EXPECT_EQ(data.GetChannelPower(channel), 0x11 + c);
        EXPECT_EQ(data.GetChannelVoltage(channel), 0x22 + c);
        EXPECT_EQ(data.GetChannelCurrent(channel), 0x33u + c);
        EXPECT_EQ(data.GetChannelGainRed(channel), 0x44u + c);
    }
}

TEST(MonitorData, WholeWordsFlagsAndOffsets) {
    Words words{};
    words[9] = 9;
    words[10] = 0xDEADBEEF;
    words[11] = 11;
    words[12] = 0x12345678;
    words[13] = 0xFF7F0100;
    words[14] = 0xFFFFFFFF; // not decoded
    CR36MonitorData data;
    data.Decode(words.data());
    EXPECT_EQ(data.GetWord9(), 9u);
    EXPECT_EQ(data.GetWord10(), 0xDEADBEEFu);
    EXPECT_EQ(data.GetWord11(), 11u);
    EXPECT_EQ(data.GetFlags(), 0x12345678u);
    EXPECT_EQ(data.GetOffsetReading(0), 0);
    EXPECT_EQ(data.GetOffsetReading(1), 0);
    EXPECT_EQ(data.GetOffsetReading(2), -126);
    EXPECT_EQ(data.GetOffsetReading(3), -127);
}

TEST(MonitorData, SecondDecodeOverwritesTheFirst) {
    Words first{}, second{};
    first.fill(0xFFFFFFFF);
    second[0] = 1;
    CR36MonitorData data;
    data.Decode(first.data());
    data.Decode(second.data());
    EXPECT_EQ(data.GetAmplifierStatus(), 1u);
    EXPECT_EQ(data.GetChannelStatus(MonitorChannel::channel4), 0u);
    EXPECT_EQ(data.GetFlags(), 0u);
    // Decoding again replaces every field, even those the new words set to zero; with word 13 all
    // zero, reading 0 is -127.
    EXPECT_EQ(data.GetOffsetReading(0), -127);
}

TEST(MonitorData, ChannelNumbersOutsideZeroToThreeFail) {
    MonitorChannel channel = MonitorChannel::channel2;
    EXPECT_FALSE(convToChEnum(4, channel));
    EXPECT_FALSE(convToChEnum(-1, channel));
    // A failed conversion leaves the output untouched.
    EXPECT_EQ(channel, MonitorChannel::channel2);
    EXPECT_TRUE(convToChEnum(3, channel));
    EXPECT_EQ(channel, MonitorChannel::channel4);
}

} // namespace
