// Discovery against simulated amplifiers in the test's own network namespace,
// and the interface list there.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "driver/driver_utils.h"
#include "driver/eth_port.h"
#include "driver/ipv4_interfaces.h"
#include "tests/driver/driver_test_support.h"
#include "tests/driver/simulated_amplifier.h"
#include "tests/support/network_namespace.h"

namespace {

using namespace R36SPI;

// The second id word is derived from the first: word0 2 gives word1 0xABCD0002, and the expected
// ids and names below rely on that.
tovo_test::SimulatedAmplifier amplifier(uint32_t word0, uint16_t module_class, uint8_t product) {
    tovo_test::SimulatedAmplifier a;
    a.word0 = word0;
    a.word1 = 0xABCD0000 + word0;
    a.module_class = module_class;
    a.product_code = product;
    return a;
}

// Of the eight amplifiers, only 1 and 2 should be added: 8 is already listed, and the others are
// filtered out by product, class, reply size or silence. Amplifier 2 answers twice but must still
// appear only once.
TEST(Discovery, FindsEachAmplifierOnceWithItsClass) {
    tovo_test::CapturedLog log;
    tovo_test::SimulatedAmplifierPeer peer;
    peer.add(amplifier(1, 5, 19));
    auto twice = amplifier(2, 2, 27);
    twice.behaviour.discovery_replies = 2;
    peer.add(twice);
    peer.add(amplifier(3, 5, 18)); // not one of our products
    peer.add(amplifier(4, 5, 28));
    peer.add(amplifier(5, 1, 20)); // not an amplifier's module class
    auto short_reply = amplifier(6, 5, 20);
    short_reply.behaviour.discovery_reply_size = 104; // no product code byte
    peer.add(short_reply);
    auto silent = amplifier(7, 5, 20);
    silent.behaviour.fault = tovo_test::ReplyFault::silent;
    peer.add(silent);
    peer.add(amplifier(8, 5, 23));

    CCorvanEthPort port{tovo_test::host_side_address};
    // Discover appends to the list it is given, so this entry stays at index 0, and amplifier 8's
    // reply must not add it a second time.
    std::vector<MirelDeviceId> found = {{8, 0xABCD0008, 5}}; // already known: not added again
    port.Discover(found);

    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[1], (MirelDeviceId{1, 0xABCD0001, 5}));
    // The third field is taken from the reply's module class, which is 2 here, not the 5 of the
    // other amplifiers.
    EXPECT_EQ(found[2], (MirelDeviceId{2, 0xABCD0002, 2}));
    EXPECT_TRUE(log.contains("Amplifier product: 18"));
    EXPECT_TRUE(log.contains("Amplifier product: 28"));

    std::string name;
    port.GetDeviceName(found[2], name);
    // The name is word0 and word1 as eight lowercase hex digits each, joined by a colon.
    EXPECT_EQ(name, "00000002:abcd0002");

    // One request: 100 bytes, to every device, with its checksum.
    const auto sent = peer.received_of_type(kTypeBroadcast);
    ASSERT_EQ(sent.size(), 1u);
    const auto &bytes = sent[0].bytes;
    ASSERT_EQ(bytes.size(), kDiscoveryRequestSize);
    // Bytes 8 through 23 are fixed header fields, written as little-endian words and compared byte
    // for byte.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 24),
              (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 6, 0, 0, 0, 100,
                                    0, 4, 0}));
    // The body between the header and the checksum, bytes 28 through 95, must be all zero.
    EXPECT_TRUE(
        std::all_of(bytes.begin() + 28, bytes.begin() + 96, [](uint8_t b) { return b == 0; }));
    const uint32_t checksum =
        bytes[96] | bytes[97] << 8 | bytes[98] << 16 | uint32_t{bytes[99]} << 24;
    EXPECT_EQ(checksum, BroadcastChecksum(bytes.data()));
    EXPECT_EQ(sent[0].sender_address, 0xC6336401u); // from the chosen interface
}

// With no amplifier registered, one broadcast still goes out, and an empty list stays empty.
TEST(Discovery, NothingAnsweringLeavesTheListAlone) {
    tovo_test::SimulatedAmplifierPeer peer;
    CCorvanEthPort port{tovo_test::host_side_address};
    std::vector<MirelDeviceId> found;
    port.Discover(found);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(peer.received_of_type(kTypeBroadcast).size(), 1u);
}

TEST(Ipv4Interfaces, ListsTheBroadcastCapableInterfacesOfThisNamespace) {
    auto found = GetIpv4Interfaces(); // lo is left out
    // Exactly two interfaces are expected: the host and device sides of the namespace's pair.
    ASSERT_EQ(found.size(), 2u);
    // Sorting by name keeps the checks from depending on the order the list comes in.
    std::sort(found.begin(), found.end(), [](auto &a, auto &b) { return a.name < b.name; });
    EXPECT_EQ(found[0].name, tovo_test::host_side_interface);
    EXPECT_EQ(IpToString(found[0].address), tovo_test::host_side_address);
    EXPECT_EQ(found[1].name, tovo_test::device_side_interface);
    EXPECT_EQ(IpToString(found[1].address), tovo_test::device_side_address);
    // Both are on the pair's /24: their network can be told from another.
    EXPECT_EQ(found[0].netmask, 0xFFFFFF00u);
    EXPECT_EQ(found[1].netmask, 0xFFFFFF00u);
}

// Eight threads each list the interfaces 50 times at once. Each thread's last list must match one
// taken alone, name and address at each index, so the order must be stable as well.
TEST(Ipv4Interfaces, ThreadsListingAtOnceAllSeeTheSameList) {
    const auto expected = GetIpv4Interfaces();
    std::vector<std::vector<Ipv4Interface>> seen(8);
    std::vector<std::thread> threads;
    for (auto &list : seen)
        threads.emplace_back([&list] {
            for (int i = 0; i < 50; ++i)
                list = GetIpv4Interfaces();
        });
    for (auto &t : threads)
        t.join();
    for (const auto &list : seen) {
        ASSERT_EQ(list.size(), expected.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].name, expected[i].name);
            EXPECT_EQ(list[i].address, expected[i].address);
        }
    }
}

} // namespace
