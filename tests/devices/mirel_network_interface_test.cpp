// The selected interface and discovery, in the test's own network namespace
// (loopback and one veth pair).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "driver/driver_utils.h"
#include "driver/ipv4_interfaces.h"
#include "tests/driver/driver_test_support.h"
#include "tests/driver/simulated_amplifier.h"
#include "tests/support/eventually.h"
#include "tests/support/network_namespace.h"

namespace {

using namespace orv::amp;

// Counts the occurrences of part in text. Each search restarts one character after the previous
// hit, so overlapping matches count too: "aaa" holds "aa" twice.
size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Eight threads make the first call at the same moment. Each must get the address of the last IPv4
// interface listed, and the selection must be logged exactly once. An explicit setting then
// overrides the choice, and an empty setting returns to the automatic choice.
TEST(MirelNetworkInterface, FirstChoiceIsTheLastInterfaceMadeOnce) {
    tovo_test::CapturedLog log;
    const auto interfaces = GetIpv4Interfaces();
    ASSERT_EQ(interfaces.size(), 2u); // the two veth ends
    const std::string last = IpToString(interfaces.back().address);

    std::vector<std::string> chosen(8);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < chosen.size(); ++i)
        callers.emplace_back([&, i] { chosen[i] = select_network_interface(); });
    for (auto &t : callers)
        t.join();
    for (const auto &address : chosen)
        EXPECT_EQ(address, last);
    EXPECT_EQ(select_network_interface(), last);
    // Nine calls so far, one log line. Later calls reuse the cached choice without logging again.
    EXPECT_EQ(count_of(log.text(), "Selected network interface: "), 1u);
    EXPECT_TRUE(log.contains("Selected network interface: " + interfaces.back().name + "-" + last));

    set_network_interface(tovo_test::host_side_address);
    EXPECT_EQ(select_network_interface(), tovo_test::host_side_address);
    set_network_interface("");
    // Setting "" drops the explicit address, so this call chooses afresh and logs a second
    // selection.
    EXPECT_EQ(select_network_interface(), last);
    EXPECT_EQ(count_of(log.text(), "Selected network interface: "), 2u);
}

TEST(MirelNetworkInterface, AnAddressNobodyHasEndsEveryExchangeUnanswered) {
    tovo_test::CapturedLog log;
    set_network_interface("10.1.2.3");
    mirel_device device{{1, 2, 5}};
    int muted = 0;
    EXPECT_EQ(device.get_mute(0, muted), 13u);
}

// Runs `ip` with `arguments` in the test's own namespace; whether it worked.
bool ip(const std::string &arguments) {
    // Tries the bare name on PATH, then two usual locations. Error output is discarded, and only
    // an exit status of 0 counts as success.
    for (const char *program : {"ip", "/usr/sbin/ip", "/sbin/ip"})
        if (std::system((std::string(program) + " " + arguments + " 2>/dev/null").c_str()) == 0)
            return true;
    return false;
}

// The amplifiers' network (192.0.2.0/24 here) is away while the adapter
// carries another: the choice stays, and the exchanges say why once; the
// network's return is said once; a renewal on it is followed, never to the
// adapter's other network.
TEST(MirelNetworkInterface, TheChosenNetworkIsWaitedForAndFollowedOnlyWithinItself) {
    tovo_test::CapturedLog log;
    const std::string absent = "No network interface carries the amplifiers' network";
    set_network_interface("192.0.2.10");
    mirel_device device{{1, 2, 5}};
    int muted = 0;
    // Exchanges for more than two seconds: the follower looks once a second.
    const auto asked_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    // At a 20 ms pace, 2.5 seconds gives roughly 125 failing exchanges. The absence must still be
    // logged once, and the configured address must stay selected.
    while (std::chrono::steady_clock::now() < asked_until) {
        EXPECT_EQ(device.get_mute(0, muted), 13u);                  // no socket: unanswered
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a monitoring pace
    }
    EXPECT_EQ(count_of(log.text(), absent), 1u) << log.text();
    EXPECT_EQ(select_network_interface(), "192.0.2.10");

    ASSERT_TRUE(
        ip(std::string("addr add 192.0.2.10/24 brd + dev ") + tovo_test::host_side_interface));
    EXPECT_TRUE(tovo_test::eventually([&] {
        select_network_interface();
        return count_of(log.text(), "The amplifiers' network is back") > 0;
    })) << log.text();
    EXPECT_EQ(count_of(log.text(), "The amplifiers' network is back"), 1u);

    // A renewal: tovo0 now lists 198.51.100.1 first, then 192.0.2.11.
    ASSERT_TRUE(ip(std::string("addr del 192.0.2.10/24 dev ") + tovo_test::host_side_interface));
    ASSERT_TRUE(
        ip(std::string("addr add 192.0.2.11/24 brd + dev ") + tovo_test::host_side_interface));
    EXPECT_TRUE(tovo_test::eventually([&] {
        device.get_mute(0, muted);
        return select_network_interface() == "192.0.2.11";
    })) << log.text();
    EXPECT_EQ(count_of(log.text(), "moved from 192.0.2.10 to 192.0.2.11"), 1u) << log.text();
    EXPECT_EQ(count_of(log.text(), "to " + std::string(tovo_test::host_side_address)), 0u)
        << log.text();
    ASSERT_EQ(tovo_test::isolation_problem(), "");
}

// The second amplifier is added first but answers 100 ms late, so order of arrival puts 0x2A
// first. Each id carries both numbers and the module_class, and the log shows the two numbers as
// eight hex digits each.
TEST(MirelDiscovery, ListsTheAnsweringAmplifiersInOrderOfArrival) {
    tovo_test::CapturedLog log;
    set_network_interface(tovo_test::host_side_address);
    tovo_test::SimulatedAmplifierPeer peer;
    auto first = tovo_test::typical_amplifier(0x2A, 0x1F);
    first.module_class = 5;
    auto second = tovo_test::typical_amplifier(0x2B, 0x20);
    second.module_class = 2;
    second.behaviour.delay_ms = 100;
    peer.add(second);
    peer.add(first);
    const std::vector<MirelDeviceId> found = discover_mirel_devices();
    EXPECT_EQ(found, (std::vector<MirelDeviceId>{{0x2A, 0x1F, 5}, {0x2B, 0x20, 2}}));
    EXPECT_TRUE(log.contains("get devices..."));
    EXPECT_TRUE(log.contains("Number of devices found: 2"));
    EXPECT_TRUE(log.contains("Device name: 0000002a:0000001f"));
    EXPECT_TRUE(log.contains("Device name: 0000002b:00000020"));
}

// With no amplifier answering, the result is empty. It arrives only after at least 2000 ms, so
// discovery waits out its listening time instead of returning early.
TEST(MirelDiscovery, NobodyAnswering) {
    tovo_test::CapturedLog log;
    set_network_interface(tovo_test::host_side_address);
    tovo_test::SimulatedAmplifierPeer peer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(discover_mirel_devices().empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_TRUE(log.contains("Number of devices found: 0"));
}

} // namespace
