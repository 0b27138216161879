#include "driver/ipv4_interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <mutex>

#include "driver/internal/ipv4_interface_filter.h"

namespace {

std::mutex interface_list_mutex;

std::string trim_blanks_and_line_ends(const char *text) {
    std::string name = text != nullptr ? text : "";
    const char *const blanks = " \r\n";
    const auto first = name.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    const auto last = name.find_last_not_of(blanks);
    return name.substr(first, last - first + 1);
}

} // namespace

std::vector<Ipv4Interface> select_broadcast_ipv4_interfaces(const ifaddrs *list) {
    std::vector<Ipv4Interface> result;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT))
            continue;
        const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        result.push_back(
            {trim_blanks_and_line_ends(entry->ifa_name), ntohl(address->sin_addr.s_addr)});
    }
    return result;
}

std::vector<Ipv4Interface> GetIpv4Interfaces() {
    std::lock_guard lock(interface_list_mutex);
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::vector<Ipv4Interface> result = select_broadcast_ipv4_interfaces(list);
    freeifaddrs(list);
    return result;
}
