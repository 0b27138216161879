#pragma once
// The host's IPv4 interfaces on which Mirel amplifiers can be reached: those
// that can broadcast and are neither loopback nor point-to-point.
#include <cstdint>
#include <string>
#include <vector>

struct Ipv4Interface {
    std::string name;     // trimmed of blanks, CR and LF at both ends
    uint32_t address = 0; // host byte order
};

// In the order the system lists them; one entry per IPv4 address (so an
// interface with two addresses appears twice). Whether an interface is up is
// not tested. Empty when the list cannot be read. Serialised process-wide.
std::vector<Ipv4Interface> GetIpv4Interfaces();
