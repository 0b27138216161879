/*
 * Lists the host's broadcast-capable IPv4 addresses and keeps one shared, recent copy of that
 * list. GetIpv4Interfaces reads the system list under a process-wide mutex and filters it through
 * select_broadcast_ipv4_interfaces. RecentIpv4Interfaces caches that result in the recent_list
 * singleton and lets one caller list at a time, with its lock released while it does.
 */
#include "driver/ipv4_interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>

#include "driver/internal/ipv4_interface_filter.h"

namespace {

// Guards each getifaddrs/freeifaddrs pair. It is distinct from the shared list's mutex, which a
// listing does not hold.
std::mutex interface_list_mutex;

// The shared list of RecentIpv4Interfaces, under its own mutex, held for
// one step only (never across a listing).
struct recent_list {
    std::mutex mutex;
    std::condition_variable listed;
    // Null until a listing first succeeds; a listing that throws leaves it as it was.
    std::shared_ptr<const std::vector<Ipv4Interface>> list;
    std::chrono::steady_clock::time_point listed_at;
    bool listing = false;
};

recent_list &recent() {
    static recent_list instance;
    return instance;
}

// A null name gives an empty string, as does a name of only blanks; e.g. " eth0" followed by CR LF
// becomes "eth0".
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
        // Entries of any family but IPv4 are skipped; an interface with two IPv4 addresses yields
        // two entries.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT))
            continue;
        const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        std::uint32_t netmask = 0;
        if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET)
            netmask =
                ntohl(reinterpret_cast<const sockaddr_in *>(entry->ifa_netmask)->sin_addr.s_addr);
        result.push_back(
            {trim_blanks_and_line_ends(entry->ifa_name), ntohl(address->sin_addr.s_addr), netmask});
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

std::shared_ptr<const std::vector<Ipv4Interface>>
RecentIpv4Interfaces(std::chrono::milliseconds max_age) {
    recent_list &shared = recent();
    std::unique_lock lock(shared.mutex);
    const auto fresh_enough = [&] {
        return shared.list && std::chrono::steady_clock::now() - shared.listed_at < max_age;
    };
    // A max_age of 0 is never fresh, since elapsed time is never negative.
    if (fresh_enough())
        return shared.list;
    if (shared.listing) {
        // A list a little older than asked does for an exchange; only a
        // caller that has none, or wants one taken now, waits for the next.
        if (shared.list && max_age.count() > 0)
            return shared.list;
        shared.listed.wait(lock, [&] { return !shared.listing; });
        // Still null if that listing threw before any list existed; callers then get an empty
        // list, never null.
        if (!shared.list)
            return std::make_shared<const std::vector<Ipv4Interface>>();
        return shared.list;
    }
    // Claims the listing, then drops the lock so that other callers can take the last list
    // meanwhile.
    shared.listing = true;
    lock.unlock();
    std::shared_ptr<const std::vector<Ipv4Interface>> list;
    try {
        list = std::make_shared<const std::vector<Ipv4Interface>>(GetIpv4Interfaces());
    } catch (...) {
        // Nobody may wait for a listing that will never end.
        lock.lock();
        shared.listing = false;
        shared.listed.notify_all();
        throw;
    }
    lock.lock();
    // The list's age runs from the end of the listing; e.g. with max_age 1s, a list 1.5s old is
    // listed again, yet is still handed to callers that arrive while that listing runs.
    shared.list = std::move(list);
    shared.listed_at = std::chrono::steady_clock::now();
    shared.listing = false;
    shared.listed.notify_all();
    return shared.list;
}
