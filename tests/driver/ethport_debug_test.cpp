/*
 * Feeds hand-built ethernet-port messages to the debug dump functions and checks the captured log
 * for the readable lines they produce. These cover header fields, message type and command names,
 * packet payload bytes and acknowledgement return codes, plus the fallback texts for unknown types
 * and commands.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "driver/ethport_debug.h"
#include "driver/ethport_message.h"
#include "driver/r36_monitor_read.h"
#include "tests/driver/driver_test_support.h"

namespace {

using namespace R36SPI;

TEST(EthPortDebug, DumpsNameWhatTheyShow) {
    tovo_test::CapturedLog log;
    uint8_t message[kR36MessageSize] = {};
    WriteHeader(message, {0x1234, 0xABCDEF01, 0, 0, 1, 5, kR36MessageSize, kTypeR36, 7});
    // The R36 packet starts right after the header: byte 28 is its checksum, 29 its length in
    // words and 31 its command.
    message[28] = 0x25;
    message[29] = 2;
    message[31] = 34;
    message[32] = 0x0A;
    message[35] = 0xFF;
    debug_r36msg(message, sizeof message);
    EXPECT_TRUE(log.contains("\n\n*** HEADER ***"));
    EXPECT_TRUE(log.contains("Source: 00001234:abcdef01"));
    EXPECT_TRUE(log.contains("Message type: R36"));
    EXPECT_TRUE(log.contains("Message Length: 2"));
    EXPECT_TRUE(log.contains("Command: Monitor command"));
    EXPECT_TRUE(log.contains("Payload: Packet size: 4\n0a 00 00 ff "));

    WriteHeader(message, {0, 0, 0, 0, 1, 5, 32, 9, 7});
    // The acknowledgement code is read from byte 28 as a little-endian 32-bit value, so FD FF FF
    // FF gives -3.
    message[28] = 0xFD; // -3
    message[29] = message[30] = message[31] = 0xFF;
    debug_header(message);
    debug_ack(message);
    EXPECT_TRUE(log.contains("Message type: Error: unknown message type!"));
    EXPECT_TRUE(log.contains("Return code: Not master"));

    // Header word 0x00010063 carries length 1 and command 99, which has no name.
    uint32_t unknown[61] = {0x00010063};
    debug_r36spi_packet(unknown);
    EXPECT_TRUE(log.contains("Command: Error, unknown command: 99"));

    // An amplifier's text goes into the log escaped.
    uint8_t hbx[kHbxMessageSize] = {};
    const char text[] = "Dev.Power\r\n1";
    std::memcpy(hbx + kHeaderSize, text, sizeof text - 1);
    debug_hbxmsg(hbx, sizeof hbx);
    EXPECT_TRUE(log.contains("Dev.Power\\r\\n1"));
}

} // namespace
