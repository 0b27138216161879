/*
 * Finds which of the host's listed IPv4 addresses still reaches an address chosen earlier.
 * parse_dotted_ipv4 turns dotted text into a host-order number, and carries_network_of compares
 * two addresses under an entry's netmask. address_on_chosen_network walks the list with both: an
 * exact match wins at once, then addresses on the named interface, then those on any interface,
 * with closest_string breaking the choice among them.
 */
#include "common/network_choice.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/strings.h"

namespace orv {

std::optional<std::uint32_t> parse_dotted_ipv4(const std::string &text) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return std::nullopt;
    return ntohl(parsed.s_addr);
}

bool carries_network_of(const network_address &entry, const std::string &address) {
    if (entry.address == address)
        return true;
    const std::optional<std::uint32_t> own = parse_dotted_ipv4(entry.address);
    const std::optional<std::uint32_t> other = parse_dotted_ipv4(address);
    // A zero mask would make every pair equal (x & 0 == y & 0), so such an entry matches only by
    // the exact text checked above.
    if (!own || !other || entry.netmask == 0)
        return false;
    return (*own & entry.netmask) == (*other & entry.netmask);
}

std::string address_on_chosen_network(const std::vector<network_address> &listed,
                                      const std::string &chosen, const std::string &chosen_name) {
    if (chosen.empty())
        return {};
    std::vector<std::string> same_interface;
    std::vector<std::string> any_interface;
    for (const network_address &entry : listed) {
        // An exact match returns even when earlier entries on the same network were already
        // collected.
        if (entry.address == chosen)
            return chosen;
        if (!carries_network_of(entry, chosen))
            continue;
        any_interface.push_back(entry.address);
        if (!chosen_name.empty() && entry.name == chosen_name)
            same_interface.push_back(entry.address);
    }
    // With both lists empty, closest_string returns "".
    return closest_string(chosen, same_interface.empty() ? any_interface : same_interface);
}

} // namespace orv
