// The EthPort transport against the simulated amplifier, over real UDP in the
// test's own network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/descriptor_budget.h"
#include "driver/eth_port.h"
#include "driver/r36_packet.h"
#include "driver/status_codes.h"
#include "tests/driver/driver_test_support.h"
#include "tests/driver/simulated_amplifier.h"
#include "tests/support/network_namespace.h"

namespace {

using namespace R36SPI;
using tovo_test::Decoy;
using tovo_test::ReplyFault;
using tovo_test::SimulatedAmplifier;

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

SimulatedAmplifier amplifier(uint32_t word0, uint32_t word1, uint16_t module_class = 5,
                             uint8_t product = 20) {
    SimulatedAmplifier a;
    a.word0 = word0;
    a.word1 = word1;
    a.module_class = module_class;
    a.product_code = product;
    a.text_replies = {{"Dev.Power?", "1"}, {"Dev.Pwr.Mute?3", "0"}, {"Dev.ModelName?", "VXP-L"}};
    return a;
}

// Lets the datagram socket bound to `port` queue some megabytes (as root; a
// test without the right keeps the default queue).
void deepen_receive_queue(uint16_t port) {
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int type = 0;
        socklen_t type_length = sizeof type;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port ||
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM)
            continue;
        const int bytes = 16 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    }
}

class EthPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer.add(amplifier(0x1234, 0xABCDEF01));
        port.Connect(device);
    }

    void set_behaviour(tovo_test::AmplifierBehaviour behaviour) {
        peer.with_amplifier(device.word0, device.word1, [&](auto &a) { a.behaviour = behaviour; });
    }

    std::vector<tovo_test::ReceivedDatagram> requests() { return peer.received_of_type(kTypeHbx); }

    // Thread c (1 .. threads) asks `exchanges` times for the attenuation of
    // channel c, on one port of its own or on a fresh port per exchange as the
    // device makes them. The exchanges that failed or brought another channel's
    // value (a reply taken by the wrong port).
    int query_channels_concurrently(int threads, int exchanges, bool port_per_exchange) {
        peer.with_amplifier(device.word0, device.word1, [&](auto &a) {
            for (int c = 1; c <= threads; ++c)
                a.text_replies["Dev.Pwr.Attenuation?" + std::to_string(c)] = std::to_string(10 * c);
        });
        std::atomic<int> wrong{0};
        std::vector<std::thread> running;
        for (int c = 1; c <= threads; ++c)
            running.emplace_back([&, c] {
                std::unique_ptr<CCorvanEthPort> own;
                for (int i = 0; i < exchanges; ++i) {
                    if (!own || port_per_exchange) {
                        own = std::make_unique<CCorvanEthPort>(tovo_test::host_side_address);
                        own->Connect(device);
                    }
                    std::string reply;
                    if (own->TransceiveHbx("Dev.Pwr.Attenuation?" + std::to_string(c), reply) !=
                            kStatusOk ||
                        reply != std::to_string(10 * c))
                        ++wrong;
                }
            });
        for (auto &t : running)
            t.join();
        return wrong;
    }

    tovo_test::CapturedLog log;
    tovo_test::SimulatedAmplifierPeer peer;
    const MirelDeviceId device{0x1234, 0xABCDEF01, 5};
    CCorvanEthPort port{tovo_test::host_side_address};
};

TEST_F(EthPortTest, HbxRequestIsByteExact) {
    std::string reply;
    ASSERT_EQ(port.TransceiveHbx("Dev.Power?", reply), kStatusOk);
    EXPECT_EQ(reply, "1");
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    const auto &bytes = sent[0].bytes;
    ASSERT_EQ(bytes.size(), kHbxMessageSize);
    const std::vector<uint8_t> header_tail = {0x34, 0x12, 0x00, 0x00, 0x01, 0xEF, 0xCD, 0xAB,
                                              0x01, 0x00, 0x05, 0x00, 0x98, 0x00, 0xBD, 0x02};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 24), header_tail);
    const std::string text = "Dev.Power?";
    EXPECT_EQ(std::string(bytes.begin() + 28, bytes.begin() + 28 + text.size()), text);
    EXPECT_TRUE(std::all_of(bytes.begin() + 28 + text.size(), bytes.end(),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(log.contains("transceive_hbx_raw: Dev.Power?"));
}

TEST_F(EthPortTest, SettingsChangeWhatQueriesAnswer) {
    std::string reply = "stale";
    ASSERT_EQ(port.TransceiveHbx("Dev.Pwr.Mute=3 1", reply), kStatusOk);
    EXPECT_EQ(reply, ""); // acknowledged, no text
    ASSERT_EQ(port.TransceiveHbx("Dev.Pwr.Mute?3", reply), kStatusOk);
    EXPECT_EQ(reply, "1");
}

TEST_F(EthPortTest, CommandOfExactlyTheFieldSizeHasNoTerminator) {
    const std::string text = "Dev.FrameLabel=" + std::string(kHbxTextFieldSize - 15, 'x');
    std::string reply;
    EXPECT_EQ(port.TransceiveHbx(text, reply), kStatusOk);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].bytes.begin() + 28, sent[0].bytes.end()), text);
}

TEST_F(EthPortTest, CommandsThatCannotTravelAreRefusedUnsent) {
    const std::string refused[] = {
        "Dev.FrameLabel=" + std::string(kHbxTextFieldSize - 14, 'x'), // one byte too long
        "Dev.FrameLabel=a\r\nDev.Reset.Soft!",
        std::string("Dev.FrameLabel=a\0b", 18),
    };
    for (const auto &text : refused) {
        std::string reply = "stale";
        EXPECT_EQ(port.TransceiveHbx(text, reply), kStatusFailed);
        EXPECT_EQ(reply, "");
    }
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(EthPortTest, AnswerOnTheFourthAttempt) {
    set_behaviour({.answer_from_copy = 4});
    std::string reply;
    EXPECT_EQ(port.TransceiveHbx("Dev.ModelName?", reply), kStatusOk);
    EXPECT_EQ(reply, "VXP-L");
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    for (const auto &copy : sent)
        EXPECT_EQ(copy.bytes, sent[0].bytes); // same id, same sequence
}

TEST_F(EthPortTest, SilentAmplifierCostsFourWaits) {
    set_behaviour({.fault = ReplyFault::silent});
    std::string reply = "stale";
    EXPECT_EQ(port.TransceiveHbx("Dev.Power?", reply), kStatusNoReply);
    EXPECT_EQ(reply, "");
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    for (const auto &copy : sent)
        EXPECT_EQ(copy.bytes, sent[0].bytes);
}

TEST_F(EthPortTest, EachOfTheFourWaitsLastsItsWholeWindow) {
    set_behaviour({.fault = ReplyFault::silent});
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.TransceiveHbx("Dev.Power?", reply), kStatusNoReply);
    // Never shorter (a reply in a window's last millisecond counts), and
    // never much longer: windows of twice their length, or twice as many
    // waits, reach 2 s. The second left over is for a loaded machine
    // waking the port late after each of its four waits.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(CCorvanEthPort::kAttempts *
                                              CCorvanEthPort::kAttemptTimeoutMs));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST_F(EthPortTest, FloodOfOtherDatagramsDoesNotStretchTheWindows) {
    set_behaviour({.fault = ReplyFault::silent});
    std::string reply;
    auto exchange = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        const uint32_t result = port.TransceiveHbx("Dev.Power?", reply);
        return std::make_pair(result, std::chrono::steady_clock::now() - start);
    });
    // The port's own address and the request, from the first copy the
    // amplifier saw.
    std::vector<uint8_t> request;
    for (int i = 0; i < 200 && request.empty(); ++i) {
        if (const auto sent = requests(); !sent.empty())
            request = sent[0].bytes;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(request.empty());
    const uint16_t port_number = requests()[0].sender_port;
    // Addressed to the request, of a type no reply has: each is looked at
    // (and logged) and found not to be the reply.
    uint8_t junk[kHeaderSize] = {};
    std::copy(request.begin(), request.begin() + 8, junk + kDestinationWord0Offset);
    std::copy(request.begin() + kSequenceOffset, request.begin() + kSequenceOffset + 4,
              junk + kSequenceOffset);
    junk[kTypeOffset] = kTypeAmx & 0xFF;
    junk[kTypeOffset + 1] = kTypeAmx >> 8;

    // A long queue of them outlasts a window even when the threads that
    // send them are not scheduled for a while.
    deepen_receive_queue(port_number);

    // Such datagrams without pause, from several threads, until the exchange
    // ends (or for at most eight seconds).
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 8; ++t)
        flooders.emplace_back([&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port_number);
            ::inet_pton(AF_INET, tovo_test::host_side_address, &to.sin_addr);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            while (!stop && std::chrono::steady_clock::now() < give_up)
                for (int i = 0; i < 64; ++i)
                    ::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<const sockaddr *>(&to),
                             sizeof to);
            ::close(fd);
        });
    const auto [result, took] = exchange.get();
    stop = true;
    for (auto &f : flooders)
        f.join();
    EXPECT_EQ(result, kStatusNoReply);
    // The four windows take one second; windows that started again with
    // every datagram would last until the flooders give up after eight. The
    // bound leaves three seconds for the flooders crowding a small machine.
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_EQ(requests().size(), 4u);
}

TEST_F(EthPortTest, SoftResetWaitsLongerPerAttempt) {
    // An answer after 300 ms lands inside the reset's first window of
    // 1000 ms (700 ms to spare for a loaded machine), where any other
    // command would already have been sent again: shown with 500 ms, twice
    // its 250 ms window.
    set_behaviour({.delay_ms = 300});
    std::string reply;
    EXPECT_EQ(port.TransceiveHbx("Dev.Reset.Soft!", reply), kStatusOk);
    EXPECT_EQ(requests().size(), 1u);
    peer.clear_received();
    set_behaviour({.delay_ms = 500});
    EXPECT_EQ(port.TransceiveHbx("Dev.Power?", reply), kStatusOk);
    EXPECT_GE(requests().size(), 2u);
}

TEST_F(EthPortTest, AcknowledgementCodes) {
    std::string reply;
    EXPECT_EQ(port.TransceiveHbx("Dev.Reset.Soft!", reply), kStatusOk); // ACK -2
    for (int32_t code : {-3, -4, -6, 0, 5}) {
        set_behaviour({.fault = ReplyFault::ack_code, .ack_code = code});
        EXPECT_EQ(port.TransceiveHbx("Dev.Power=1", reply), kStatusNotAcknowledged) << code;
    }
}

TEST_F(EthPortTest, LateReplyIsTakenInALaterWindow) {
    // Every copy is answered 400 ms after it arrived, long after its own
    // 250 ms window: the answer to the first copy lands in the second window
    // at the earliest. The four windows end at 1000 ms, which leaves the
    // simulated amplifier's thread 600 ms of slack on a loaded machine.
    set_behaviour({.delay_ms = 400});
    std::string reply;
    EXPECT_EQ(port.TransceiveHbx("Dev.Power?", reply), kStatusOk);
    EXPECT_EQ(reply, "1");
    // The copy sent when the first window ended may still be on its way to
    // the amplifier's thread when the answer to the first one is taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(requests().size(), 2u);
}

TEST_F(EthPortTest, NotConnectedSendsNothing) {
    EXPECT_EQ(port.Disconnect(), kStatusOk);
    EXPECT_EQ(port.Disconnect(), kStatusNotConnected);
    std::string reply = "stale";
    EXPECT_EQ(port.TransceiveHbx("Dev.Power?", reply), kStatusNotConnected);
    EXPECT_EQ(reply, "");
    CPacket packet;
    packet.SetLength(1);
    R36PacketImage out{};
    EXPECT_EQ(port.TransceivePacket(packet.Image(), out), kStatusNotConnected);
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(port.NotSupportedA(), kStatusNotSupported);
    EXPECT_EQ(port.NotSupportedB(), kStatusNotSupported);
}

TEST_F(EthPortTest, RepliesNotMeantForUsAreIgnored) {
    struct Case {
        Decoy decoy;
        const char *logged;
    } cases[] = {{Decoy::other_destination, nullptr},
                 {Decoy::other_sequence, nullptr},
                 {Decoy::type_700, "Unknown packet type: 700"}};
    for (const auto &c : cases) {
        set_behaviour({.decoy = c.decoy});
        std::string reply;
        EXPECT_EQ(port.TransceiveHbx("Dev.Power?", reply), kStatusOk);
        EXPECT_EQ(reply, "1"); // never "decoy"
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

TEST_F(EthPortTest, SequenceNumbersRunOnAcrossThreads) {
    std::string reply;
    port.TransceiveHbx("Dev.Power?", reply);
    std::thread other([] {
        CCorvanEthPort other_port{tovo_test::host_side_address};
        other_port.Connect({0x1234, 0xABCDEF01, 5});
        std::string r;
        other_port.TransceiveHbx("Dev.Power?", r);
    });
    other.join();
    port.TransceiveHbx("Dev.Power?", reply);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].sequence(), sent[0].sequence() + 1);
    EXPECT_EQ(sent[2].sequence(), sent[1].sequence() + 1);
    const auto source = [](const auto &d) {
        return std::make_pair(le32(d.bytes, 0), le32(d.bytes, 4));
    };
    EXPECT_EQ(source(sent[0]), source(sent[2]));
    EXPECT_NE(source(sent[0]), source(sent[1]));
}

TEST_F(EthPortTest, ManyThreadsNeverTakeEachOthersReplies) {
    EXPECT_EQ(query_channels_concurrently(4, 50, false), 0);
    std::vector<uint32_t> sequences;
    for (const auto &d : requests())
        sequences.push_back(d.sequence());
    std::sort(sequences.begin(), sequences.end());
    sequences.erase(std::unique(sequences.begin(), sequences.end()), sequences.end()); // retries
    ASSERT_EQ(sequences.size(), 200u);
    EXPECT_EQ(sequences.back() - sequences.front(), 199u); // one counter: no gaps, no repeats
}

// Each port is bound to a port number of its own, on which its replies
// arrive. Were two live ports handed the same number, the reply to one would
// reach the other, and the first would resend and wait in vain.
TEST_F(EthPortTest, LivePortsNeverShareALocalPort) {
    constexpr int kPorts = 8;
    tovo_test::EphemeralPortRange range(40200, 40200 + kPorts - 1);
    std::vector<std::unique_ptr<CCorvanEthPort>> ports;
    for (int i = 0; i < kPorts; ++i) {
        ports.push_back(std::make_unique<CCorvanEthPort>(tovo_test::host_side_address));
        ports.back()->Connect(device);
    }
    peer.clear_received();
    int answered = 0;
    for (auto &p : ports) {
        std::string reply;
        answered += p->TransceiveHbx("Dev.Power?", reply) == kStatusOk && reply == "1";
    }
    EXPECT_EQ(answered, kPorts);
    std::set<uint16_t> local_ports;
    for (const auto &d : requests())
        local_ports.insert(d.sender_port);
    EXPECT_EQ(local_ports.size(), static_cast<size_t>(kPorts));
}

// Many exchanges at once, each on a fresh port as the device makes them, with
// few port numbers to go round: every one gets its own reply.
TEST_F(EthPortTest, ConcurrentExchangesEachGetTheirOwnReply) {
    constexpr int kThreads = 8;
    constexpr int kExchanges = 40;
    tovo_test::EphemeralPortRange range(40300, 40300 + 2 * kThreads - 1);
    // Each exchange waits a little for its answer, so that the ports of all
    // threads are alive at once.
    peer.with_amplifier(device.word0, device.word1, [](auto &a) { a.behaviour.delay_ms = 20; });
    EXPECT_EQ(query_channels_concurrently(kThreads, kExchanges, true), 0);
    // A reply that reached another port is seen as a resend of its request. A
    // loaded machine may delay a few replies past a window (250 ms) too; ports
    // shared at this density cost far more: one exchange in ten or worse.
    const auto sent = requests();
    std::set<uint32_t> sequences;
    for (const auto &d : sent)
        sequences.insert(d.sequence());
    EXPECT_EQ(sequences.size(), static_cast<size_t>(kThreads * kExchanges));
    EXPECT_LE(sent.size() - sequences.size(), static_cast<size_t>(kThreads * kExchanges / 40));
}

TEST_F(EthPortTest, BinaryStatusReplyFlagsDirtySettings) {
    peer.with_amplifier(device.word0, device.word1, [](auto &a) {
        a.binary_replies["Dev.MD.FullBin?3"] = tovo_test::little_endian_word(0x00006001);
    });
    uint8_t reply[128] = {};
    EXPECT_EQ(port.transceive_hbx_raw("Dev.MD.FullBin?3", reply, sizeof reply), kStatusOk);
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(reply[1], 0x60);
    EXPECT_TRUE(log.contains("MIREL: Dirty flag detected."));
}

// The local address comes from the settings a page may edit: a text that is
// no address is logged escaped and cut, however long it is.
TEST_F(EthPortTest, AnAddressThatIsNoneIsLoggedCappedAndEscaped) {
    for (const std::string &text : {std::string(10000, '9'), std::string("198.51.100.1\tx")}) {
        CCorvanEthPort garbage{text};
        EXPECT_TRUE(log.contains("EthPort: not an IPv4 address: \"" + log_excerpt(text) + "\""));
    }
    EXPECT_EQ(log.text().find('\t'), std::string::npos);
}

TEST_F(EthPortTest, PortWithoutAUsableAddressRunsOutItsWaits) {
    CCorvanEthPort orphan{"198.51.100.77"}; // nobody here holds it, so the bind fails
    orphan.Connect(device);
    std::string reply;
    EXPECT_EQ(orphan.TransceiveHbx("Dev.Power?", reply), kStatusNoReply);
    CCorvanEthPort garbage{"not an address"};
    garbage.Connect(device);
    EXPECT_EQ(garbage.TransceiveHbx("Dev.Power?", reply), kStatusNoReply);
    EXPECT_TRUE(peer.received().empty());
}

// The process's descriptor budget sized for one test, unlimited again after.
struct sized_budget {
    sized_budget(std::size_t places) {
        descriptor_budget::process().size(places, places, "test limit");
    }
    ~sized_budget() {
        descriptor_budget::process().size(static_cast<std::size_t>(-1),
                                          static_cast<std::size_t>(-1), "");
    }
};

// The fixture's port holds one of two places and the test the other: a new
// port waits its turn, and asks once a place is given back; one that waits
// out its bound opens nothing, sends nothing and ends 13, as unanswered.
TEST_F(EthPortTest, APortWaitsItsTurnForADescriptorAndOpensNothingWithoutOne) {
    sized_budget budget(2);
    descriptor_budget::place held = descriptor_budget::process().take(std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    // The place goes back once the new port is in line for it, however long
    // a loaded machine takes the port to ask.
    std::atomic<bool> saw_it_wait{false};
    std::thread giver([&] {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (descriptor_budget::process().waiting() == 0 &&
               std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        saw_it_wait = descriptor_budget::process().waiting() > 0;
        held.give_back();
    });
    const auto asked = std::chrono::steady_clock::now();
    {
        CCorvanEthPort waiting{tovo_test::host_side_address};
        waiting.Connect(device);
        std::string reply;
        EXPECT_EQ(waiting.TransceiveHbx("Dev.Power?", reply), kStatusOk);
        EXPECT_EQ(reply, "1");
    }
    giver.join();
    EXPECT_TRUE(saw_it_wait) << "the port never waited in line for the place";

    peer.clear_received();
    held = descriptor_budget::process().take(std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    CCorvanEthPort without{tovo_test::host_side_address};
    EXPECT_GE(std::chrono::steady_clock::now() - asked,
              std::chrono::milliseconds(CCorvanEthPort::kDescriptorWaitMs));
    without.Connect(device);
    std::string reply;
    EXPECT_EQ(without.TransceiveHbx("Dev.Power?", reply), kStatusNoReply);
    EXPECT_TRUE(peer.received().empty());
    EXPECT_NE(log.text().find("ms for a place and was not opened"), std::string::npos);
    EXPECT_EQ(log.text().find("EthPort: no socket"), std::string::npos);
}

} // namespace
