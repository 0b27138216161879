/*
 * Checks select_broadcast_ipv4_interfaces against a hand-made getifaddrs list. It keeps entries
 * that can broadcast and carry an IPv4 address, and skips loopback and point-to-point ones. Names
 * come back trimmed of whitespace and addresses in host byte order, in list order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>
#include <deque>
#include <string>

#include "driver/internal/ipv4_interface_filter.h"

namespace {

// A hand-made getifaddrs list, for entries no kernel would produce.
class FakeInterfaceList {
public:
    // Names, addresses and entries live in deques because appending to a deque never moves
    // existing elements, so name pointers, address pointers and ifa_next links stay valid as the
    // list grows.
    FakeInterfaceList &add(const char *name, unsigned flags, const char *ipv4) {
        names_.emplace_back(name);
        addresses_.emplace_back();
        entries_.emplace_back();
        ifaddrs &e = entries_.back();
        std::memset(&e, 0, sizeof e);
        e.ifa_name = names_.back().data();
        e.ifa_flags = flags;
        // With no address, ifa_addr stays null from the memset, as for an entry the filter must
        // skip.
        if (ipv4 != nullptr) {
            sockaddr_in &sa = addresses_.back();
            sa.sin_family = AF_INET;
            inet_pton(AF_INET, ipv4, &sa.sin_addr);
            e.ifa_addr = reinterpret_cast<sockaddr *>(&sa);
        }
        // Each new entry is linked from the one before it; the last entry's ifa_next stays null
        // and ends the list.
        if (entries_.size() > 1)
            entries_[entries_.size() - 2].ifa_next = &e;
        return *this;
    }
    const ifaddrs *head() const { return entries_.empty() ? nullptr : &entries_.front(); }

private:
    std::deque<std::string> names_;
    std::deque<sockaddr_in> addresses_;
    std::deque<ifaddrs> entries_;
};

TEST(Ipv4InterfaceFilter, KeepsBroadcastInterfacesInListOrder) {
    FakeInterfaceList list;
    list.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1")
        .add("eth0", IFF_BROADCAST, "10.0.0.5") // down interfaces count too
        .add("tun0", IFF_UP | IFF_POINTOPOINT | IFF_BROADCAST, "10.8.0.1")
        .add("noaddr", IFF_UP | IFF_BROADCAST, nullptr)
        .add("plain", IFF_UP, "10.1.0.1") // cannot broadcast
        .add(" eth1\r\n", IFF_UP | IFF_BROADCAST, "192.168.0.1")
        .add("eth0", IFF_UP | IFF_BROADCAST, "10.0.1.5"); // a second address
    const auto found = select_broadcast_ipv4_interfaces(list.head());
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].name, "eth0");
    EXPECT_EQ(found[0].address, 0x0A000005u);
    EXPECT_EQ(found[1].name, "eth1");
    EXPECT_EQ(found[1].address, 0xC0A80001u);
    // The second eth0 address is a separate result, not merged with the first.
    EXPECT_EQ(found[2].address, 0x0A000105u);
}

TEST(Ipv4InterfaceFilter, EmptyAndLoopbackOnlyListsGiveNothing) {
    EXPECT_TRUE(select_broadcast_ipv4_interfaces(nullptr).empty());
    FakeInterfaceList list;
    list.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
    EXPECT_TRUE(select_broadcast_ipv4_interfaces(list.head()).empty());
}

} // namespace
