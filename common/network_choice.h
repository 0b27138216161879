#pragma once
// Which of the host's addresses reaches the amplifiers' network: the one
// rule that the interface settings and the Mirel exchanges' own choice both
// follow, so that neither moves the amplifiers to a network the user did
// not choose.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// One IPv4 address of a host interface, as the host lists it.
struct network_address {
    std::string name;
    std::string address;       // dotted IPv4 text
    std::uint32_t netmask = 0; // host byte order; 0 when unknown
};

// The dotted text's address in host byte order; none for any other text.
std::optional<std::uint32_t> parse_dotted_ipv4(const std::string &text);

// Whether `address` lies on the network `entry` carries (the entry's netmask
// applied to both). An entry without a netmask carries its own address only.
bool carries_network_of(const network_address &entry, const std::string &address);

// The listed address through which amplifiers chosen at `chosen` are reached
// now: `chosen` itself when listed; else, among the addresses on its network
// (a DHCP renewal, an adapter plugged in again under another name), those of
// the interface `chosen_name` when it carries any, else those of every
// interface, the closest to `chosen` by `closest_string`. Empty when no
// interface carries that network: the caller keeps its choice rather than
// guess another network by the likeness of texts.
std::string address_on_chosen_network(const std::vector<network_address> &listed,
                                      const std::string &chosen, const std::string &chosen_name);

} // namespace orv
