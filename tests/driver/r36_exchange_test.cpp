// R36 parameter and monitor exchanges, and replies that must be refused,
// against the simulated amplifier in the test's own network namespace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/eth_port.h"
#include "driver/r36_transaction.h"
#include "driver/status_codes.h"
#include "tests/driver/driver_test_support.h"
#include "tests/driver/simulated_amplifier.h"
#include "tests/support/network_namespace.h"

namespace {

using namespace R36SPI;
using tovo_test::ReplyFault;

// Connects a real CCorvanEthPort through the host-side address to one simulated amplifier
// registered with the device's two id words. Replies then come from that amplifier's blocks, text
// replies and monitor words, and set_fault changes how it answers later exchanges.
class R36ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        tovo_test::SimulatedAmplifier a;
        a.word0 = device.word0;
        a.word1 = device.word1;
        a.text_replies = {{"Dev.Power?", "1"}};
        // Block 6 holds the eight values 10 to 17 for the write-then-read test; block 4 has 2000
        // zeros so a 58-value read at index 1540 stays inside it.
        a.blocks[6] = {10, 11, 12, 13, 14, 15, 16, 17};
        a.blocks[4] = std::vector<uint32_t>(2000, 0);
        // Fifteen monitor words: word 0 is the amplifier status, words 1 to 8 the four channels'
        // status and measurement pairs, word 12 the flags and word 13 the offsets.
        a.monitor_words = {0x05AE0001, 0x101, 0x11223344, 0,          0,
                           0,          0,     0xC0000007, 0x01020304, 9,
                           10,         11,    0x0000F00F, 0xFF7F0100, 0xFFFFFFFF};
        peer.add(a);
        // The port connects to the device whose id words the amplifier was given above.
        port.Connect(device);
    }

    void set_fault(ReplyFault fault) {
        peer.with_amplifier(device.word0, device.word1,
                            [&](auto &a) { a.behaviour.fault = fault; });
    }

    // One parameter read as the Mirel device runs it.
    uint32_t read(int type, int index, int count, std::vector<int32_t> &values, int &return_code) {
        // Builds the read command, sends its serialized image and parses the reply. A transport
        // failure returns the port status and an unparsable reply kStatusFailed; only on success
        // are values and return_code filled in, with type and index checked against the request.
        CParamReadTransaction t;
        t.command.SetType(type);
        t.command.SetIndex(index);
        t.command.SetCount(count);
        CPacket received;
        const uint32_t result =
            port.TransceivePacket(t.GetCommand().Serialize().Image(), received.Image());
        if (result != kStatusOk)
            return result;
        if (!t.GetResponse().Parse(received))
            return kStatusFailed;
        t.response.GetValues(values);
        return_code = t.response.GetReturnCode().GetCode();
        EXPECT_EQ(t.response.GetType(), type);
        EXPECT_EQ(t.response.GetIndex(), index);
        return kStatusOk;
    }

    tovo_test::CapturedLog log;
    tovo_test::SimulatedAmplifierPeer peer;
    const MirelDeviceId device{0x2A, 0x1F, 2};
    CCorvanEthPort port{tovo_test::host_side_address};
};

TEST_F(R36ExchangeTest, WriteThenReadBack) {
    CParamWriteTransaction write;
    write.command.SetType(6);
    write.command.SetIndex(2);
    write.command.SetCount(3);
    // Writes -1, 0x12345678 and 3 to block 6 at indexes 2 to 4, so the six-value read below sees
    // 10, 11, the three written values and 15.
    ASSERT_TRUE(write.command.SetValues(std::vector<int32_t>{-1, 0x12345678, 3}));
    CPacket received;
    ASSERT_EQ(port.TransceivePacket(write.GetCommand().Serialize().Image(), received.Image()),
              kStatusOk);
    ASSERT_TRUE(write.GetResponse().Parse(received));
    EXPECT_EQ(write.response.GetReturnCode().GetCode(), 0);
    EXPECT_EQ(write.response.GetCount(), 3);

    std::vector<int32_t> values;
    int return_code = -99;
    ASSERT_EQ(read(6, 0, 6, values, return_code), kStatusOk);
    EXPECT_EQ(return_code, 0);
    EXPECT_EQ(values, (std::vector<int32_t>{10, 11, -1, 0x12345678, 3, 15}));

    // The request went out as a 280-byte R36 message with the packet in
    // big-endian words and zeros after it.
    const auto sent = peer.received_of_type(kTypeR36);
    ASSERT_EQ(sent.size(), 2u);
    const auto &bytes = sent[0].bytes;
    ASSERT_EQ(bytes.size(), kR36MessageSize);
    // Bytes 20-21 hold the message length 280 little-endian.
    EXPECT_EQ(bytes[20], 0x18);
    EXPECT_EQ(bytes[21], 0x01);
    // Packet bytes from 29 on: length 6 words (header, index and type, count, three values),
    // command 18, index 2 and type 6 as little-endian 16-bit values, then count 3.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 29, bytes.begin() + 40),
              (std::vector<uint8_t>{6, 0, 18, 2, 0, 6, 0, 3, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 40, bytes.begin() + 52),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12, 3, 0, 0, 0}));
    EXPECT_TRUE(std::all_of(bytes.begin() + 52, bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(R36ExchangeTest, LargestReadFitsOnePacket) {
    std::vector<int32_t> values;
    int return_code = -99;
    // 58 values plus the header, index/type and count words make 61, the longest packet.
    ASSERT_EQ(read(4, 1540, 58, values, return_code), kStatusOk);
    EXPECT_EQ(values.size(), 58u);
}

TEST_F(R36ExchangeTest, DeviceReturnCodesAndFaultsReachTheCaller) {
    std::vector<int32_t> values;
    int return_code = 0;
    ASSERT_EQ(read(9, 0, 1, values, return_code), kStatusOk); // no such block
    // -10 is the device's return code for a block it does not have, and no values come with it.
    EXPECT_EQ(return_code, -10);
    EXPECT_TRUE(values.empty());

    // A packet the device cannot take comes back as a fault, which a read
    // response refuses to parse.
    CPacket bogus;
    bogus.SetCommand(77);
    bogus.SetLength(1);
    bogus.UpdateChecksum();
    CPacket received;
    ASSERT_EQ(port.TransceivePacket(bogus.Image(), received.Image()), kStatusOk);
    // The amplifier answers the unknown command 77 with command 15.
    EXPECT_EQ(received.GetCommand(), 15);
    CCmdParamRdResponse response;
    EXPECT_FALSE(response.Parse(received));
}

TEST_F(R36ExchangeTest, MonitorReadDecodesAmplifierAndChannels) {
    CMonitorReadTransaction t;
    CPacket received;
    ASSERT_EQ(port.TransceivePacket(t.GetCommand().Serialize().Image(), received.Image()),
              kStatusOk);
    EXPECT_EQ(received.GetCommand(), 35);
    EXPECT_EQ(received.GetLength(), 61);
    EXPECT_TRUE(received.VerifyChecksum());
    ASSERT_TRUE(t.GetResponse().Parse(received));
    const CR36MonitorData &data = t.response.GetMonitorData();
    // The amplifier status loses the four bits cleared by 0xFFFF93FF. Channel 1 comes from words 1
    // and 2 and channel 4 from words 7 and 8, where word 8's low byte 0x04 is the gain reduction.
    EXPECT_EQ(data.GetAmplifierStatus(), 0x05AE0001u & 0xFFFF93FF);
    EXPECT_EQ(data.GetChannelStatus(MonitorChannel::channel1), 0x101u);
    EXPECT_EQ(data.GetChannelPower(MonitorChannel::channel1), 0x11);
    EXPECT_EQ(data.GetChannelVoltage(MonitorChannel::channel1), 0x22);
    EXPECT_EQ(data.GetChannelStatus(MonitorChannel::channel4), 0xC0000007u);
    EXPECT_EQ(data.GetChannelGainRed(MonitorChannel::channel4), 0x04u);
    EXPECT_EQ(data.GetFlags(), 0xF00Fu);
    // Offset reading 3 comes from word 13, 0xFF7F0100, as in the monitor-data test.
    EXPECT_EQ(data.GetOffsetReading(3), -127);
    // The request itself: one header word, 25 01 00 22.
    const auto sent = peer.received_of_type(kTypeR36);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(sent[0].bytes.begin() + 28, sent[0].bytes.begin() + 33),
              (std::vector<uint8_t>{0x25, 0x01, 0x00, 0x22, 0x00}));
}

TEST_F(R36ExchangeTest, AcknowledgedPacketLeavesTheReplyAsItWas) {
    peer.with_amplifier(device.word0, device.word1, [](auto &a) {
        // The amplifier answers with an acknowledgement instead of an R36 reply.
        a.behaviour.fault = ReplyFault::ack_code;
        a.behaviour.ack_code = -2;
    });
    CMonitorReadTransaction t;
    CPacket received;
    EXPECT_EQ(port.TransceivePacket(t.GetCommand().Serialize().Image(), received.Image()),
              kStatusOk);
    // Code -2 (Success) counts as OK but writes nothing, so the reply still starts with a new
    // packet's header word.
    EXPECT_EQ(received.Image()[0], CPacket::kNewHeader);
    // Any other code, here -3, makes the exchange report kStatusNotAcknowledged.
    peer.with_amplifier(device.word0, device.word1, [](auto &a) { a.behaviour.ack_code = -3; });
    EXPECT_EQ(port.TransceivePacket(t.GetCommand().Serialize().Image(), received.Image()),
              kStatusNotAcknowledged);
}

TEST_F(R36ExchangeTest, PacketsOfImpossibleLengthAreNotSent) {
    CPacket empty; // length 0
    R36PacketImage out{};
    // Lengths 0 and 62 fall outside 1 to 61 and are refused before anything is sent, which the
    // empty received list confirms.
    EXPECT_EQ(port.TransceivePacket(empty.Image(), out), kStatusFailed);
    CPacket huge;
    huge.SetLength(62);
    EXPECT_EQ(port.TransceivePacket(huge.Image(), out), kStatusFailed);
    EXPECT_TRUE(peer.received().empty());
}

// Replies that would be copied past a buffer, or by the rules of another
// kind of message, are refused: the exchange ends 1 after its four waits.
TEST_F(R36ExchangeTest, MalformedRepliesAreRefused) {
    const ReplyFault faults[] = {ReplyFault::wrong_type, ReplyFault::short_ack,
                                 ReplyFault::truncated_r36, ReplyFault::oversized_count};
    // Each fault kind is set on the amplifier in turn; the streamed fault number names the case
    // that fails.
    for (ReplyFault fault : faults) {
        set_fault(fault);
        CMonitorReadTransaction monitor;
        CPacket received;
        received.Image().fill(0xEEEEEEEE);
        EXPECT_EQ(port.TransceivePacket(monitor.GetCommand().Serialize().Image(), received.Image()),
                  kStatusFailed)
            << static_cast<int>(fault);
    }
    for (ReplyFault fault : {ReplyFault::wrong_type, ReplyFault::short_ack}) {
        set_fault(fault);
        std::string reply = "stale";
        EXPECT_EQ(port.TransceiveHbx("Dev.Power?", reply), kStatusFailed)
            << static_cast<int>(fault);
        // A refused text reply clears the caller's string rather than leaving the old text.
        EXPECT_EQ(reply, "");
    }
}

TEST_F(R36ExchangeTest, TextReplyWithoutRoomForTextIsEmpty) {
    set_fault(ReplyFault::short_hbx);
    std::string reply = "stale";
    // A reply too short to hold any text still counts as OK and yields an empty string.
    EXPECT_EQ(port.TransceiveHbx("Dev.Power?", reply), kStatusOk);
    EXPECT_EQ(reply, "");
}

TEST_F(R36ExchangeTest, OversizedTextReplyIsCutToItsBuffer) {
    set_fault(ReplyFault::oversized_hbx);
    std::string reply;
    ASSERT_EQ(port.TransceiveHbx("Dev.Power?", reply), kStatusOk);
    // Text longer than kHbxReplyTextCapacity is cut to exactly that many characters.
    EXPECT_EQ(reply, std::string(CCorvanEthPort::kHbxReplyTextCapacity, 'B'));
    uint8_t small[8];
    ASSERT_EQ(port.transceive_hbx_raw("Dev.Power?", small, sizeof small), kStatusOk);
    // With an 8-byte buffer the raw call keeps 7 characters and a terminating zero, where the
    // std::string constructor stops.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(small)), "BBBBBBB");
}

} // namespace

namespace {

// A flood of datagrams that match the exchange but are otherwise random: each
// is either taken as a well-formed reply or dropped, and nothing is read or
// written past a buffer (the sanitizer build watches).
TEST_F(R36ExchangeTest, RandomRepliesNeverOverrunABuffer) {
    peer.with_amplifier(device.word0, device.word1,
                        [](auto &a) { a.behaviour.garbage_replies = 40; });
    for (int round = 0; round < 60; ++round) {
        std::string text;
        const uint32_t hbx = port.TransceiveHbx("Dev.Power?", text);
        // Garbage may be dropped or taken, so only OK or not-acknowledged is acceptable, and the
        // text must stay within its capacity.
        EXPECT_TRUE(hbx == kStatusOk || hbx == kStatusNotAcknowledged) << hbx;
        EXPECT_LE(text.size(), CCorvanEthPort::kHbxReplyTextCapacity);

        CMonitorReadTransaction t;
        CPacket received;
        const uint32_t r36 =
            port.TransceivePacket(t.GetCommand().Serialize().Image(), received.Image());
        EXPECT_TRUE(r36 == kStatusOk || r36 == kStatusNotAcknowledged) << r36;
        // Whatever was accepted, the reply length must stay within the 61-word packet.
        EXPECT_LE(received.GetLength(), 61);
        // Both parses run only to exercise their bounds on whatever arrived; their results are
        // ignored.
        t.GetResponse().Parse(received);
        CCmdParamRdResponse read;
        read.Parse(received);
    }
}

} // namespace
