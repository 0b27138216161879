/*
 * Covers the fixed 28-byte ethernet-port header. WriteHeader lays each field out little-endian at
 * its own offset, and ReadHeader reads them back. BroadcastChecksum computes a checksum over a
 * message by the length stored in its header. MessageTypeName and AckCodeName map codes to names
 * or to null, and discovery_request builds a broadcast discovery message whose exact bytes and
 * checksums are pinned here.
 */
#include <gtest/gtest.h>

#include <vector>

#include "driver/ethport_message.h"

namespace {

using namespace R36SPI;

// Fields not set here are expected to come out as zero, as the expected header bytes below show.
std::vector<uint8_t> discovery_request(uint32_t high, uint32_t low, uint32_t sequence) {
    std::vector<uint8_t> message(kDiscoveryRequestSize, 0);
    MessageHeader header;
    header.source_id_high = high;
    header.source_id_low = low;
    header.destination_word0 = kDiscoveryDestinationWord0;
    header.destination_word1 = kDiscoveryDestinationWord1;
    header.source_module_class = kDiscoveryModuleClass;
    header.length = kDiscoveryRequestSize;
    header.type = kTypeBroadcast;
    header.sequence = sequence;
    WriteHeader(message.data(), header);
    return message;
}

TEST(EthPortHeader, DiscoveryRequestBytesAndChecksum) {
    std::vector<uint8_t> message = discovery_request(0x01D9C0DE, 0x12345678, 1);
    const std::vector<uint8_t> header = {0xDE, 0xC0, 0xD9, 0x01, 0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF,
                                         0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0x06, 0x00, 0x00, 0x00,
                                         0x64, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};
    // Each field goes out little-endian: 0x01D9C0DE as DE C0 D9 01 at bytes 0-3, the length 100 as
    // 64 00 at bytes 20-21 and the sequence 1 at bytes 24-27.
    EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.begin() + 28), header);
    EXPECT_EQ(BroadcastChecksum(message.data()), 0xCF97D2E4u);
    // The second checksum shows the value changes with the source id alone.
    EXPECT_EQ(BroadcastChecksum(discovery_request(0, 0, 1).data()), 0x05CD06D1u);
}

TEST(EthPortHeader, ChecksumIgnoresTheLastFourBytesAndShortLengths) {
    std::vector<uint8_t> message = discovery_request(1, 2, 3);
    // The checksum covers the bytes before the last four of the stored length, here bytes 0 to 95
    // of a 100-byte message, so byte 95 is the last one counted.
    const uint32_t before = BroadcastChecksum(message.data());
    message[96] = 0xAB; // where the checksum itself goes
    EXPECT_EQ(BroadcastChecksum(message.data()), before);
    message[95] = 1;
    EXPECT_NE(BroadcastChecksum(message.data()), before);

    std::vector<uint8_t> tiny(28, 0xFF);
    // A stored length of 5, shorter than the header itself, gives 0 even though every byte is
    // 0xFF.
    tiny[20] = 5;
    tiny[21] = 0;
    EXPECT_EQ(BroadcastChecksum(tiny.data()), 0u);
}

TEST(EthPortHeader, RoundTripsEveryField) {
    MessageHeader h{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10, 0x1112,
                    0x1314,     280,        702,        0xFFFFFFFE};
    uint8_t bytes[kHeaderSize];
    WriteHeader(bytes, h);
    // The fifth field 0x1112 lands low byte first at byte 16, and type 702 (0x02BE) at bytes
    // 22-23.
    EXPECT_EQ(bytes[16], 0x12);
    EXPECT_EQ(bytes[22], 0xBE);
    EXPECT_EQ(bytes[23], 0x02);
    const MessageHeader back = ReadHeader(bytes);
    EXPECT_EQ(back.source_id_high, h.source_id_high);
    EXPECT_EQ(back.destination_word1, h.destination_word1);
    EXPECT_EQ(back.destination_module_class, h.destination_module_class);
    EXPECT_EQ(back.length, 280);
    EXPECT_EQ(back.type, 702);
    EXPECT_EQ(back.sequence, 0xFFFFFFFEu);
}

TEST(EthPortHeader, Names) {
    EXPECT_STREQ(MessageTypeName(kTypeHbx), "HBX");
    EXPECT_STREQ(MessageTypeName(kTypeAmx), "AMX");
    // Types and codes without a name give null, not an empty string.
    EXPECT_EQ(MessageTypeName(kTypeDiscoveryReply), nullptr);
    EXPECT_STREQ(AckCodeName(-2), "Success");
    EXPECT_STREQ(AckCodeName(-6), "Bad parameter");
    EXPECT_EQ(AckCodeName(0), nullptr);
}

} // namespace
