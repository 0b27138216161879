#include "devices/mirel_network_interface.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/logger.h"
#include "common/network_choice.h"
#include "common/strings.h"
#include "driver/driver_utils.h"
#include "driver/eth_port.h"
#include "driver/ipv4_interfaces.h"

namespace orv::amp {
namespace {

// Readers (every exchange) share it; a choice or a follow is stored under it
// taken alone, for one step: nothing is listed while it is held.
boost::shared_mutex &selected_interface_lock() {
    static boost::shared_mutex lock;
    return lock;
}

std::string &selected_interface() {
    static std::string address;
    return address;
}

// The name of the interface the selected address was last seen on (under
// the same lock): when the address goes, another address of its network on
// that interface (a DHCP renewal) is preferred to one on another interface.
std::string &selected_interface_name() {
    static std::string name;
    return name;
}

// Set (under the same lock) while no interface carries the selected
// address's network, so that this is said once and its return once.
bool network_absent = false;

std::mutex follower_mutex;
interface_follower &follower() {
    static interface_follower instance;
    return instance;
}

// A port that finds no socket makes the next selection look at the host's
// interfaces, at most once a second (one caller at a time), and so does an
// absent network until it is back; while ports get their sockets nobody
// looks.
constexpr std::chrono::seconds follow_check_interval{1};
std::atomic<std::uint64_t> failures_looked_at{0};
std::atomic<std::int64_t> last_follow_check{0};
std::atomic<bool> awaiting_network{false};

std::int64_t steady_milliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<network_address> listed_addresses(const std::vector<Ipv4Interface> &interfaces) {
    std::vector<network_address> listed;
    listed.reserve(interfaces.size());
    for (const Ipv4Interface &entry : interfaces)
        listed.push_back({entry.name, IpToString(entry.address), entry.netmask});
    return listed;
}

const network_address *listed_address(const std::vector<network_address> &listed,
                                      const std::string &address) {
    for (const network_address &entry : listed)
        if (entry.address == address)
            return &entry;
    return nullptr;
}

// Whether a look is due: a port found no socket since the last look, or the
// chosen network is away, and the last look is a second old. Only the caller
// that answers true looks.
bool follow_check_due() {
    const std::uint64_t failures = R36SPI::CCorvanEthPort::SocketsNotMade();
    if (failures == failures_looked_at.load() && !awaiting_network.load())
        return false;
    const std::int64_t now = steady_milliseconds();
    std::int64_t last = last_follow_check.load();
    if (last != 0 && now - last < std::chrono::milliseconds(follow_check_interval).count())
        return false;
    if (!last_follow_check.compare_exchange_strong(last, now))
        return false;
    failures_looked_at.store(failures);
    return true;
}

// The selected address looked for on the host: gone, another address of its
// network takes its place (logged once, told to the follower); while no
// interface carries that network the choice stays, and that is said once,
// as is its return.
void follow_chosen_network() {
    std::string from;
    std::string name;
    {
        boost::shared_lock<boost::shared_mutex> shared(selected_interface_lock());
        from = selected_interface();
        name = selected_interface_name();
    }
    if (from.empty())
        return;
    // Listed now: this runs at most once a second, and a list taken just
    // before the address went would still show it.
    const std::vector<network_address> listed =
        listed_addresses(*RecentIpv4Interfaces(std::chrono::milliseconds(0)));
    const std::string to = address_on_chosen_network(listed, from, name);
    const network_address *entry = listed_address(listed, to);
    {
        boost::unique_lock<boost::shared_mutex> lock(selected_interface_lock());
        if (selected_interface() != from)
            return; // chosen anew meanwhile
        if (entry == nullptr) {
            if (!network_absent)
                log_message("No network interface carries the amplifiers' network (that of " +
                            from + "): they count as unanswered until one does; the choice stays " +
                            from);
            network_absent = true;
            awaiting_network.store(true);
            return;
        }
        if (network_absent)
            log_message("The amplifiers' network is back: network interface " + entry->name +
                        " carries " + to);
        network_absent = false;
        awaiting_network.store(false);
        selected_interface_name() = entry->name;
        if (to == from)
            return; // its socket failed for another reason (no descriptor left)
        selected_interface() = to;
        log_message("Network interface " + entry->name + ": the amplifiers' address moved from " +
                    from + " to " + to + "; following it");
    }
    interface_follower told;
    {
        std::lock_guard lock(follower_mutex);
        told = follower();
    }
    if (told)
        told(from, to);
}

// Said once each time the host turns out to have no interface, not at every
// exchange that finds none.
std::atomic<bool> no_interface_reported{false};

} // namespace

std::string select_network_interface() {
    if (follow_check_due())
        follow_chosen_network();
    // Every exchange asks, from every processing thread at once: readers
    // share the lock.
    {
        boost::shared_lock<boost::shared_mutex> shared(selected_interface_lock());
        if (!selected_interface().empty())
            return selected_interface();
    }
    // No choice yet: the host's last interface. The list is the one shared
    // by the whole process, listed at most once a second, so that a host
    // without interfaces answers every exchange at once instead of queueing
    // them one listing each.
    const std::shared_ptr<const std::vector<Ipv4Interface>> interfaces = RecentIpv4Interfaces();
    if (interfaces->empty()) {
        if (!no_interface_reported.exchange(true))
            log_message("No network interface to reach the amplifiers on: until one comes up, "
                        "none of them is asked and each counts as unanswered");
        return {};
    }
    boost::unique_lock<boost::shared_mutex> lock(selected_interface_lock());
    if (!selected_interface().empty())
        return selected_interface();
    no_interface_reported.store(false);
    const Ipv4Interface &chosen = interfaces->back();
    selected_interface() = IpToString(chosen.address);
    selected_interface_name() = chosen.name;
    network_absent = false;
    awaiting_network.store(false);
    log_message("Selected network interface: " + chosen.name + "-" + selected_interface());
    return selected_interface();
}

void set_network_interface(const std::string &address) {
    // Listed now, not taken from the shared list: a choice is set at a
    // rebuild or by the user, rarely, and the host may have changed within
    // the second (an empty text makes the next selection choose from it).
    const std::vector<network_address> listed =
        listed_addresses(*RecentIpv4Interfaces(std::chrono::milliseconds(0)));
    boost::unique_lock<boost::shared_mutex> lock(selected_interface_lock());
    if (const network_address *entry = listed_address(listed, address))
        selected_interface_name() = entry->name;
    else if (address != selected_interface())
        selected_interface_name().clear();
    // The same address set again while its network is away keeps what is
    // known of it, so that its absence is said once (and its return).
    if (address != selected_interface()) {
        network_absent = false;
        awaiting_network.store(false);
    }
    selected_interface() = address;
}

void set_interface_follower(interface_follower told) {
    std::lock_guard lock(follower_mutex);
    follower() = std::move(told);
}

std::vector<MirelDeviceId> discover_mirel_devices() {
    log_message("get devices...");
    std::vector<MirelDeviceId> devices;
    const std::string address = select_network_interface();
    if (address.empty())
        return devices;
    R36SPI::CCorvanEthPort port{address};
    port.Discover(devices);
    log_message("Number of devices found: " + std::to_string(devices.size()));
    for (const MirelDeviceId &device : devices) {
        std::string name;
        port.GetDeviceName(device, name);
        log_message("Device name: " + name);
    }
    return devices;
}

uint32_t parse_hex_word(const std::string &text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    uint64_t value = 0;
    for (; at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])); ++at) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
        value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        // A longer number is no device id word; reading on would only wrap.
        if (value > UINT32_MAX)
            throw std::invalid_argument("device id word beyond 32 bits: " + text);
    }
    return static_cast<uint32_t>(value);
}

MirelDeviceId device_from_name(const std::string &name, const std::string &module_class) {
    std::vector<std::string> parts;
    split_string(name, parts, ":");
    if (parts.size() != 2)
        throw std::invalid_argument("not a device name: " + name);
    MirelDeviceId id;
    id.word0 = parse_hex_word(parts[0]);
    id.word1 = parse_hex_word(parts[1]);
    id.module_class = static_cast<uint16_t>(std::stoi(module_class));
    return id;
}

} // namespace orv::amp
