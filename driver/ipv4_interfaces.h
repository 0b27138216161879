#pragma once
// The host's IPv4 interfaces on which Mirel amplifiers can be reached: those
// that can broadcast and are neither loopback nor point-to-point.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Ipv4Interface {
    std::string name;     // trimmed of blanks, CR and LF at both ends
    uint32_t address = 0; // host byte order
    uint32_t netmask = 0; // host byte order; 0 when the system gave none
};

// In the order the system lists them; one entry per IPv4 address (so an
// interface with two addresses appears twice). Whether an interface is up is
// not tested. Empty when the list cannot be read. Serialised process-wide.
std::vector<Ipv4Interface> GetIpv4Interfaces();

// The host's interfaces as last listed, shared by every caller: listed again
// only when that list is older than `max_age`. One caller lists at a time,
// with no lock held meanwhile; the others take the last list instead of
// waiting (only the first callers ever, and a caller that asks for a list no
// older than 0, wait for the listing under way). A host without interfaces
// costs its exchanges one listing a second, not one each.
std::shared_ptr<const std::vector<Ipv4Interface>>
RecentIpv4Interfaces(std::chrono::milliseconds max_age = std::chrono::seconds(1));
