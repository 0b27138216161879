/*
 * Checks CPacket and its command, response and firmware subclasses word by word. Serialize fills
 * the header word (checksum, length and command from the top byte down) and the payload. The wire
 * carries each word big-endian, while some fields inside payload words are little-endian. Parse
 * accepts only its own command and a count the length can hold, and return-code classes map codes
 * to texts. wire_bytes and received convert between the in-memory image and wire bytes as the port
 * does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/r36_fault_response.h"
#include "driver/r36_firmware.h"
#include "driver/r36_transaction.h"

namespace {

using namespace R36SPI;
using Bytes = std::vector<uint8_t>;

// The packet's first `length` words as they travel (big-endian).
Bytes wire_bytes(const CPacket &packet) {
    // Only the first GetLength words are emitted, most significant byte first.
    Bytes bytes;
    for (int i = 0; i < packet.GetLength(); ++i)
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(packet.Image()[i] >> shift));
    return bytes;
}

// A packet as the port delivers it from received wire bytes.
CPacket received(const Bytes &wire) {
    CPacket packet;
    packet.Image().fill(0);
    // Whole words only: trailing bytes short of four are dropped, and words past the wire data
    // stay zero.
    for (size_t i = 0; i < wire.size() / 4; ++i)
        packet.Image()[i] = uint32_t{wire[4 * i]} << 24 | uint32_t{wire[4 * i + 1]} << 16 |
                            uint32_t{wire[4 * i + 2]} << 8 | wire[4 * i + 3];
    return packet;
}

TEST(R36Serialize, NewPacketIsAnEmptyFault) {
    CPacket packet;
    // 0x0000000F is checksum 0, length 0 and command 15, the fault command.
    EXPECT_EQ(packet.Image()[0], 0x0000000Fu);
    for (size_t i = 0; i < CPacket::kPayloadWords; ++i)
        EXPECT_EQ(packet.GetPayload()[i], 0u);
}

TEST(R36Serialize, MonitorReadIsOneHeaderWord) {
    CCmdMonitorRd command;
    command.Serialize();
    // Checksum 0x25, length 1 word, command 0x22 (34), and no payload.
    EXPECT_EQ(command.Image()[0], 0x25010022u);
    EXPECT_EQ(wire_bytes(command), (Bytes{0x25, 0x01, 0x00, 0x22}));
    for (size_t i = 0; i < CPacket::kPayloadWords; ++i)
        EXPECT_EQ(command.GetPayload()[i], 0u);
}

struct ReadCase {
    int type, index, count;
    Bytes wire;
};

TEST(R36Serialize, ParameterReads) {
    const ReadCase cases[] = {
        {1, 258, 5, {0xE2, 0x03, 0x00, 0x10, 0x02, 0x01, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00}},
        {0, 4, 1, {0xD5, 0x03, 0x00, 0x10, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        CCmdParamRd command;
        command.SetType(c.type);
        command.SetIndex(c.index);
        command.SetCount(c.count);
        command.Serialize();
        EXPECT_EQ(wire_bytes(command), c.wire) << "type " << c.type;
        EXPECT_TRUE(command.VerifyChecksum());
        EXPECT_EQ(command.GetChecksum(), c.wire[0]); // verification puts the byte back
    }
    CCmdParamRd command;
    command.SetType(1);
    command.SetIndex(258);
    command.SetCount(5);
    command.Serialize();
    // In memory each word holds its wire bytes in big-endian order, so the first four wire bytes
    // make 0xE2030010.
    EXPECT_EQ(command.Image()[0], 0xE2030010u);
    EXPECT_EQ(command.Image()[1], 0x02010100u);
    EXPECT_EQ(command.Image()[2], 0x05000000u);
}

TEST(R36Serialize, ParameterWriteCarriesValuesLittleEndian) {
    CCmdParamWr command;
    command.SetType(2);
    command.SetIndex(0);
    command.SetCount(2);
    ASSERT_TRUE(command.SetValues(std::vector<int32_t>{1, 0x12345678}));
    command.Serialize();
    // Length 5 is the header, index/type and count words plus the two values.
    EXPECT_EQ(command.GetLength(), 5);
    EXPECT_EQ(wire_bytes(command),
              (Bytes{0x2E, 0x05, 0x00, 0x12, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00,
                     0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_TRUE(command.VerifyChecksum());
}

TEST(R36Serialize, ParameterWriteRefusesMoreThanAPacketHolds) {
    CCmdParamWr command;
    const std::vector<uint32_t> words(58, 7);
    EXPECT_TRUE(command.SetValues(words.data(), words.size()));
    const uint32_t one_more = 1;
    // With 58 values held, one more is refused and the 58 stay.
    EXPECT_FALSE(command.SetValues(&one_more, 1));
    std::vector<int32_t> values;
    command.GetValues(values);
    EXPECT_EQ(values.size(), 58u);
    command.SetCount(58);
    command.Serialize();
    // 58 values give length 61, the packet maximum.
    EXPECT_EQ(command.GetLength(), 61);
    EXPECT_TRUE(command.VerifyChecksum());
}

TEST(R36Parse, ReadResponses) {
    CCmdParamRdResponse response;
    // Read response, command 0x11: index 4, type 0, then count 1 in the count word's first byte
    // and return code 0 in the next, then the value 7.
    CPacket reply = received({0x6E, 0x04, 0x00, 0x11, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                              0x00, 0x07, 0x00, 0x00, 0x00});
    ASSERT_TRUE(response.Parse(reply));
    EXPECT_EQ(response.GetType(), 0);
    EXPECT_EQ(response.GetIndex(), 4);
    EXPECT_EQ(response.GetCount(), 1);
    EXPECT_EQ(response.GetReturnCode().GetCode(), 0);
    std::vector<int32_t> values;
    response.GetValues(values);
    EXPECT_EQ(values, std::vector<int32_t>{7});

    CPacket refused =
        received({0x00, 0x03, 0x00, 0x11, 0x02, 0x01, 0x01, 0x00, 0x00, 0x9C, 0x00, 0x00});
    ASSERT_TRUE(response.Parse(refused));
    EXPECT_EQ(response.GetReturnCode().GetCode(), -100);
    EXPECT_STREQ(response.GetReturnCode().GetText(), "No such endpoint");
    EXPECT_EQ(response.GetIndex(), 258);
    response.GetValues(values);
    EXPECT_TRUE(values.empty());
}

TEST(R36Parse, WrongCommandOrImpossibleCountChangesNothing) {
    const Bytes good = {0x6E, 0x04, 0x00, 0x11, 0x04, 0x00, 0x00, 0x00,
                        0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
    // Length 0x3D is 61 words, but counts of 255 and 59 exceed 58 and are refused; the last case
    // has length 4, too short for 5 values.
    struct Case {
        const char *what;
        Bytes wire;
    } cases[] = {
        {"fault packet", {0x79, 0x02, 0x00, 0x0F, 0x08, 0x00, 0x00, 0x00}},
        {"count 255", {0x00, 0x3D, 0x00, 0x11, 0x00, 0x00, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x00}},
        {"count 59", {0x00, 0x3D, 0x00, 0x11, 0x00, 0x00, 0x01, 0x00, 0x3B, 0x00, 0x00, 0x00}},
        {"count past the length",
         {0x00, 0x04, 0x00, 0x11, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00}},
    };
    // Each bad reply follows a good parse, to show a refused Parse leaves the earlier values and
    // index as they were.
    for (auto &c : cases) {
        CCmdParamRdResponse response;
        CPacket first = received(good);
        ASSERT_TRUE(response.Parse(first));
        CPacket bad = received(c.wire);
        EXPECT_FALSE(response.Parse(bad)) << c.what;
        std::vector<int32_t> values;
        response.GetValues(values);
        EXPECT_EQ(values, std::vector<int32_t>{7}) << c.what;
        EXPECT_EQ(response.GetIndex(), 4) << c.what;
    }
}

TEST(R36Parse, WriteResponseAndFault) {
    CCmdParamWrResponse response;
    CPacket reply =
        received({0xF4, 0x03, 0x00, 0x13, 0x00, 0x00, 0x06, 0x00, 0x01, 0xF6, 0x00, 0x00});
    ASSERT_TRUE(response.Parse(reply));
    EXPECT_EQ(response.GetType(), 6);
    EXPECT_EQ(response.GetCount(), 1);
    EXPECT_STREQ(response.GetReturnCode().GetText(), "Bad address");

    CCmdFaultResponse fault;
    // Fault packet, command 15, with fault code 8 in its first payload byte; the write response
    // refuses it while CCmdFaultResponse takes it.
    CPacket fault_reply = received({0x79, 0x02, 0x00, 0x0F, 0x08, 0x00, 0x00, 0x00});
    EXPECT_FALSE(response.Parse(fault_reply));
    ASSERT_TRUE(fault.Parse(fault_reply));
    EXPECT_EQ(fault.GetFaultCode(), 8u);
}

TEST(R36Parse, MonitorResponseDecodesTheSwappedPayload) {
    Bytes wire(4 * 61, 0);
    wire[1] = 61;
    // Length 61 in byte 1 and command 35 in byte 3; the payload words below are laid out
    // little-endian, so Parse must swap them before decoding.
    wire[3] = 35;
    // Payload word 0 = 0x05AE0001 little-endian on the wire.
    wire[4] = 0x01;
    wire[5] = 0x00;
    wire[6] = 0xAE;
    wire[7] = 0x05;
    // Word 2 (channel 0 measurements) = 0x11223344.
    wire[12] = 0x44;
    wire[13] = 0x33;
    wire[14] = 0x22;
    wire[15] = 0x11;
    CPacket reply = received(wire);
    CMonitorReadTransaction transaction;
    ASSERT_TRUE(transaction.GetResponse().Parse(reply));
    const CR36MonitorData &data = transaction.response.GetMonitorData();
    EXPECT_EQ(data.GetAmplifierStatus(), 0x05AE0001u & 0xFFFF93FFu);
    EXPECT_EQ(data.GetChannelPower(MonitorChannel::channel1), 0x11);
    EXPECT_EQ(data.GetChannelGainRed(MonitorChannel::channel1), 0x44u);

    CPacket not_monitor = received({0x79, 0x02, 0x00, 0x0F, 0x08, 0x00, 0x00, 0x00});
    EXPECT_FALSE(transaction.response.Parse(not_monitor));
}

TEST(R36Packet, SwappedCopyIsASnapshot) {
    CPacket packet;
    packet.GetPayload()[0] = 0x11223344;
    // The swapped copy sits in its own buffer, where the word before the payload is the unswapped
    // header word.
    const uint32_t *swapped = packet.GetSwappedPayload();
    EXPECT_EQ(swapped[0], 0x44332211u);
    EXPECT_EQ(swapped[-1], 0x0000000Fu); // the header word stays as it is
    packet.GetPayload()[0] = 0;
    // Later calls return the same buffer without refreshing it, so the old swapped value remains
    // after the payload changes.
    EXPECT_EQ(packet.GetSwappedPayload(), swapped);
    EXPECT_EQ(packet.GetSwappedPayload()[0], 0x44332211u);
}

TEST(R36Packet, BytesCountFromTheHeaderWordInHostMemory) {
    CPacket packet;
    // Byte indexes follow the header word's layout in host memory: on a little-endian host byte 0
    // is the command and byte 2 the length.
    EXPECT_EQ(packet.GetByte(0), 0x0F);
    packet.SetByte(2, 3);
    EXPECT_EQ(packet.GetLength(), 3);
    EXPECT_EQ(packet.GetByte(10000), 0); // outside the packet
    packet.SetByte(10000, 1);
}

TEST(R36ReturnCodes, Texts) {
    struct ParamCase {
        int code;
        const char *text;
    } param_cases[] = {{0, "Ok"},
                       {6, "Parameter accepted"},
                       {8, "Parameter rejected"},
                       {-4, "Buffer to small"},
                       {-21, "Not supprted tag"},
                       {-102, "No such rm endpoint"},
                       {11, "Unknown error code"},
                       {-14, "Unknown error code"},
                       {0x9C, "No such endpoint"}}; // only the low byte counts, signed
    for (auto &c : param_cases) {
        CParamReturnCode code;
        code.SetCode(c.code);
        EXPECT_STREQ(code.GetText(), c.text) << c.code;
    }
    struct FirmwareCase {
        uint32_t code;
        const char *text;
    } firmware_cases[] = {{0, "Error, no acknowledge received"},
                          {5, "Error, unexpected blcok"},
                          {12, "Ok, process aborted"},
                          {13, "Error, unknown return code"},
                          {200, "Error, unknown return code"}};
    for (auto &c : firmware_cases) {
        CFirmwareReturnCode code;
        code.SetCode(c.code);
        EXPECT_STREQ(code.GetText(), c.text) << c.code;
    }
    // A default firmware return code is 1, so it does not start as code 0, the no-acknowledge
    // error.
    EXPECT_EQ(CFirmwareReturnCode().GetCode(), 1u);
    CFault fault;
    // A default CFault reads Ok, and codes without a text, such as 15, read Unknown.
    EXPECT_STREQ(fault.GetText(), "Ok");
    fault.SetCode(13);
    EXPECT_STREQ(fault.GetText(), "Session interpret error. Sync?");
    fault.SetCode(15);
    EXPECT_STREQ(fault.GetText(), "Unknown");
}

TEST(R36Firmware, StartAndWriteLayouts) {
    CCmdFwStart start;
    // Wire payload: first word 00 00 B2 A1, the second argument above the first; the third
    // argument in the top byte of the next word; the fourth as three little-endian bytes 06 05 04.
    start.Set(0xA1, 0xB2, 0xC3, 0x040506);
    start.Serialize();
    Bytes wire = wire_bytes(start);
    ASSERT_EQ(wire.size(), 16u);
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.end()),
              (Bytes{0, 0, 0xB2, 0xA1, 0xC3, 0, 0, 0, 0x06, 0x05, 0x04, 0}));
    EXPECT_TRUE(start.VerifyChecksum());

    CCmdFwWrite write;
    const uint8_t data[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(write.Set(0x0102, 0x7F, data, sizeof data));
    write.Serialize();
    // Length 4 is the header, the word carrying 0x7F and 0x0102, and two data words; the five data
    // bytes are padded with zeros to eight.
    EXPECT_EQ(write.GetLength(), 4);
    EXPECT_EQ(write.GetData(), (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
    wire = wire_bytes(write);
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.end()),
              (Bytes{0x7F, 0, 0x02, 0x01, 4, 3, 2, 1, 0, 0, 0, 5}));

    const std::vector<uint8_t> too_much(237, 1);
    // 236 bytes is 59 words, the most that fits beside the header and the leading word; 237 would
    // need a 60th.
    EXPECT_FALSE(write.Set(1, 0, too_much.data(), too_much.size()));
    const std::vector<uint8_t> most(236, 1);
    EXPECT_TRUE(write.Set(1, 0, most.data(), most.size()));
    write.Serialize();
    EXPECT_EQ(write.GetLength(), 61);
}

TEST(R36Firmware, Responses) {
    CCmdFwStatusResponse status;
    // Status reply, command 101: the first three payload bytes give 0x030201 little-endian, the
    // fourth carries the return code, and the next word's first three bytes give 0x0C0B0A.
    CPacket reply = received({0, 3, 0, 101, 0x01, 0x02, 0x03, 0x02, 0x0A, 0x0B, 0x0C, 0x00});
    ASSERT_TRUE(status.Parse(reply));
    EXPECT_STREQ(status.GetReturnCode().GetText(), "Ok, ready for next command");
    EXPECT_EQ(status.GetFirstValue(), 0x030201u);
    EXPECT_EQ(status.GetSecondValue(), 0x0C0B0Au);

    CCmdFwWriteResponse write;
    CPacket unknown = received({0, 2, 0, 99, 0, 0, 0, 0x20});
    ASSERT_TRUE(write.Parse(unknown));
    EXPECT_EQ(write.GetReturnCode().GetCode(), 14u);
    EXPECT_FALSE(write.Parse(reply)); // a 101 is not a 99

    // Status and start-flash commands have no payload: each serializes to a single header word
    // with a valid checksum.
    for (uint8_t command : {kCmdFwStatus, kCmdFwStartFlash}) {
        CCmdFwStatus bare_status;
        CCmdFwStartFlash bare_flash;
        CPacket &packet =
            command == kCmdFwStatus ? bare_status.Serialize() : bare_flash.Serialize();
        EXPECT_EQ(packet.GetCommand(), command);
        EXPECT_EQ(packet.GetLength(), 1);
        EXPECT_TRUE(packet.VerifyChecksum());
    }
}

} // namespace
