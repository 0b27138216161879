// The PC's address on the amplifiers' network changes under a running
// backend, as a DHCP renewal changes it: the old address is removed from the
// interface and another one added to the same interface. The backend follows
// the interface by its name, by itself: its Mirel amplifiers come back online
// without any page opening the discovery settings, the move is logged once and
// the new address becomes the setting, also when the adapter carries an
// address of another network beside it. Each case runs in a network
// namespace of its own; only the host side of the test's veth pair changes.
#include "tests/operations/mirel_backend.h"
#include "tests/support/occurrences.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovo_test {
namespace {

using clock = std::chrono::steady_clock;

constexpr const char *renewed_address = "198.51.100.2";
constexpr std::uint32_t renewed_address_value = 0xC6336402; // 198.51.100.2

long long ms(clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Runs `ip` with `arguments` in the test's own namespace; whether it worked.
bool ip(const std::string &arguments) {
    for (const char *program : {"ip", "/usr/sbin/ip", "/sbin/ip"})
        if (std::system((std::string(program) + " " + arguments + " 2>/dev/null").c_str()) == 0)
            return true;
    return false;
}

struct address_change {
    const char *name;
    // Another network's address the adapter carries beside the amplifiers'
    // one from the start (empty: none), listed before the renewed address.
    const char *other_network;
};

void PrintTo(const address_change &change, std::ostream *out) {
    *out << change.name;
}

class InterfaceAddressChange : public mirel_backend,
                               public testing::WithParamInterface<address_change> {
protected:
    static constexpr std::uint32_t first = 0x1f;
    static constexpr int amplifier_count = 6;

    int frames_online() {
        int n = 0;
        for (const ptree &frame : rows("frames"))
            if (attribute(frame, "mon_network_status") == "online")
                ++n;
        return n;
    }

    // The amplifiers that were asked from the renewed address.
    int asked_from_renewed_address() {
        std::set<std::uint32_t> asked;
        for (const ReceivedDatagram &datagram : amplifiers.received())
            if (datagram.sender_address == renewed_address_value && datagram.bytes.size() >= 16)
                asked.insert(word_at(datagram, 12));
        return static_cast<int>(asked.size());
    }
};

TEST_P(InterfaceAddressChange, AmplifiersComeBackOnTheInterfacesNewAddressWithoutAPage) {
    const std::string other_network = GetParam().other_network;
    if (!other_network.empty()) {
        ASSERT_TRUE(ip("addr add " + other_network + "/24 brd + dev " + host_side_interface));
    }
    start(project_of_frames(add_bound_amplifiers(first, amplifier_count)).c_str());
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(
        eventually([&] { return frames_online() == amplifier_count; }, 30s * sanitizer_slowdown))
        << frames_online() << " of " << amplifier_count << " online\n"
        << backend.read_log();

    // The renewal: the old address goes, another comes on the same interface.
    ASSERT_TRUE(
        ip(std::string("addr del ") + host_side_address + "/24 dev " + host_side_interface));
    amplifiers.clear_received();
    const auto changed = clock::now();
    ASSERT_TRUE(
        ip(std::string("addr add ") + renewed_address + "/24 brd + dev " + host_side_interface));

    // Online again: every amplifier asked from the new address, and every
    // frame saying so. Monitoring asks each amplifier once a second; an
    // offline one is asked again at its retry.
    const bool back = eventually(
        [&] {
            return asked_from_renewed_address() == amplifier_count &&
                   frames_online() == amplifier_count;
        },
        30s * sanitizer_slowdown);
    const clock::duration back_after = clock::now() - changed;
    const std::string log = backend.read_log();
    ASSERT_TRUE(back) << asked_from_renewed_address() << " of " << amplifier_count
                      << " amplifiers asked from " << renewed_address << ", " << frames_online()
                      << " frames online " << ms(back_after) << " ms after the change; "
                      << occurrences(log, "EthPort: no socket on") << " ports without a socket\n"
                      << log;
    std::printf("[ measured ] all %d amplifiers online again %lld ms after the address changed\n",
                amplifier_count, ms(back_after));

    // Said once, and kept as the setting the discovery settings show.
    EXPECT_EQ(
        occurrences(log, "moved from " + std::string(host_side_address) + " to " + renewed_address),
        1u)
        << log;
    EXPECT_EQ(attribute(row("settings", "1"), "selected_interface"), renewed_address);
    if (!other_network.empty()) {
        EXPECT_EQ(occurrences(log, "to " + other_network), 0u) << log;
    }
}

// 192.0.2.0/24 is a second network on the adapter, which the amplifiers are
// not on: the backend must not take it for theirs when their address goes.
INSTANTIATE_TEST_SUITE_P(Adapters, InterfaceAddressChange,
                         testing::Values(address_change{"OneNetwork", ""},
                                         address_change{"SecondNetwork", "192.0.2.1"}),
                         [](const testing::TestParamInfo<address_change> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace tovo_test
