/*
 * Checks the driver's device-name, address and byte-dump formatting, its 1601-based clock, and its
 * word copies with and without byte swapping, against fixed values.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "driver/driver_utils.h"

namespace {

TEST(DriverFormatting, DeviceNamesAndAddresses) {
    EXPECT_EQ(FormatDeviceId(0x1234, 0xABCDEF01), "00001234:abcdef01");
    EXPECT_EQ(FormatDeviceId(0, 0), "00000000:00000000");
    EXPECT_EQ(FormatDeviceId(0xFFFFFFFF, 1), "ffffffff:00000001");
    EXPECT_EQ(IpToString(0xC0A80001), "192.168.0.1");
    EXPECT_EQ(IpToString(0xFFFFFFFF), "255.255.255.255");
    EXPECT_EQ(IpToString(0), "0.0.0.0");
}

TEST(DriverFormatting, DumpBytes) {
    const uint8_t bytes[] = {0x0A, 0xFF};
    // A size line comes first, then each byte as two lowercase hex digits followed by a space; an
    // empty buffer gives only the size line.
    EXPECT_EQ(DumpBytes(bytes, 2), "Packet size: 2\n0a ff ");
    EXPECT_EQ(DumpBytes(nullptr, 0), "Packet size: 0\n");
}

TEST(DriverClock, FileTimeCountsHundredNanosecondsSince1601) {
    const int64_t expected =
        static_cast<int64_t>(std::time(nullptr)) * 10000000LL + 116444736000000000LL;
    const int64_t now = FileTimeNow();
    // The window runs from one second before to two seconds after, which covers time() dropping
    // the fraction and a slow call.
    EXPECT_GE(now, expected - 10000000LL);
    EXPECT_LE(now, expected + 20000000LL);
}

TEST(DriverWordCopies, SwapEveryWordsBytes) {
    const uint32_t source[] = {0x11223344, 0x00000001};
    uint32_t out[2] = {};
    WordsToBigEndian(out, source, 2);
    EXPECT_EQ(out[0], 0x44332211u);
    EXPECT_EQ(out[1], 0x01000000u);
    // Swapping in place with the same source and destination must work, and swapping twice
    // restores the original word.
    WordsFromBigEndian(out, out, 2);
    EXPECT_EQ(out[0], source[0]);
    CopyWords(out, source, 2);
    EXPECT_EQ(out[1], 1u);
}

} // namespace
