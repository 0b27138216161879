// The rule that finds the amplifiers' network among the host's addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/network_choice.h"

namespace {

// The /24 netmask as a host-order 32-bit value: the top 24 bits are set.
constexpr std::uint32_t slash24 = 0xFFFFFF00;
constexpr std::uint32_t slash16 = 0xFFFF0000;

TEST(NetworkChoice, AnAddressOfTheChosenNetworkOrNone) {
    struct choice_case {
        const char *name;
        std::vector<orv::network_address> listed;
        const char *chosen;
        const char *chosen_name;
        const char *found;
    };
    // In the last case neither entry is on "eth0", so the choice falls to text closeness. The two
    // entries tie there, and the first listed is returned.
    const choice_case cases[] = {
        {"the chosen address itself",
         {{"eth0", "192.0.2.1", slash24}},
         "192.0.2.1",
         "",
         "192.0.2.1"},
        {"each entry's own netmask says its network",
         {{"eth0", "192.0.7.9", slash16}},
         "192.0.2.1",
         "",
         "192.0.7.9"},
        {"another network only: none", {{"wlan0", "10.1.1.5", slash24}}, "192.0.2.1", "", ""},
        {"an entry without a netmask carries only its own address",
         {{"eth0", "192.0.2.2", 0}},
         "192.0.2.1",
         "",
         ""},
        {"nothing chosen: none", {{"eth0", "192.0.2.2", slash24}}, "", "", ""},
        {"a choice that is no address: none", {{"eth0", "192.0.2.2", slash24}}, "eth0", "", ""},
        {"the interface it was on first",
         {{"eth1", "192.0.2.2", slash24}, {"eth0", "192.0.2.99", slash24}},
         "192.0.2.1",
         "eth0",
         "192.0.2.99"},
        {"else the closest text of the network (the first on a tie)",
         {{"eth1", "192.0.2.2", slash24}, {"eth2", "192.0.2.99", slash24}},
         "192.0.2.1",
         "eth0",
         "192.0.2.2"},
    };
    for (const auto &c : cases) {
        // The case name labels any failure, because the checks share one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orv::address_on_chosen_network(c.listed, c.chosen, c.chosen_name), c.found);
    }
}

} // namespace
