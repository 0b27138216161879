#include "devices/mirel_network_interface.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/logger.h"
#include "common/strings.h"
#include "driver/driver_utils.h"
#include "driver/eth_port.h"
#include "driver/ipv4_interfaces.h"

namespace orv::amp {
namespace {

// Upgradable holders exclude one another, so the check for an empty choice
// and the store that follows it are one step: two first callers cannot both
// choose (and log).
boost::shared_mutex &selected_interface_lock() {
    static boost::shared_mutex lock;
    return lock;
}

std::string &selected_interface() {
    static std::string address;
    return address;
}

// The name of the interface the selected address was last seen on (under
// the same lock): when the address goes and that interface carries another
// one, as after a DHCP renewal, the choice follows the interface.
std::string &selected_interface_name() {
    static std::string name;
    return name;
}

// Said once each time the followed interface is found without an address.
bool address_wait_reported = false;

std::mutex follower_mutex;
interface_follower &follower() {
    static interface_follower instance;
    return instance;
}

// A port that finds no socket makes the next selection look at the host's
// interfaces, at most once a second (one caller at a time); while ports get
// their sockets nobody lists anything.
constexpr std::chrono::seconds follow_check_interval{1};
std::atomic<std::uint64_t> failures_looked_at{0};
std::atomic<std::int64_t> last_follow_check{0};

std::int64_t steady_milliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const Ipv4Interface *listed_address(const std::vector<Ipv4Interface> &interfaces,
                                    const std::string &address) {
    for (const Ipv4Interface &entry : interfaces)
        if (IpToString(entry.address) == address)
            return &entry;
    return nullptr;
}

// Whether a look is due: a port found no socket since the last look, and
// the last look is a second old. Only the caller that answers true looks.
bool follow_check_due() {
    const std::uint64_t failures = R36SPI::CCorvanEthPort::SocketsNotMade();
    if (failures == failures_looked_at.load())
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

// The selected address gone from the host: the interface it was on, when it
// carries another IPv4 address now, gives the new choice. The move is logged
// once and told to the follower.
void follow_moved_address() {
    std::string from;
    std::string to;
    {
        boost::unique_lock<boost::shared_mutex> lock(selected_interface_lock());
        from = selected_interface();
        if (from.empty())
            return;
        const std::vector<Ipv4Interface> interfaces = GetIpv4Interfaces();
        if (const Ipv4Interface *still = listed_address(interfaces, from)) {
            // Its socket failed for another reason (no descriptor left).
            selected_interface_name() = still->name;
            return;
        }
        const std::string &name = selected_interface_name();
        if (name.empty())
            return; // never seen on an interface: nothing to follow
        const Ipv4Interface *moved = nullptr;
        for (const Ipv4Interface &entry : interfaces)
            if (entry.name == name) {
                moved = &entry;
                break;
            }
        if (moved == nullptr) {
            if (!address_wait_reported)
                log_message("Network interface " + name + " no longer carries " + from +
                            ": the amplifiers count as unanswered until it carries an IPv4 "
                            "address again");
            address_wait_reported = true;
            return;
        }
        to = IpToString(moved->address);
        selected_interface() = to;
        address_wait_reported = false;
        log_message("Network interface " + name + ": the amplifiers' address moved from " + from +
                    " to " + to + "; following it");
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
        follow_moved_address();
    // Every exchange asks, from every processing thread at once: once the
    // choice is made, readers share the lock instead of queueing for the
    // upgradable one, which only one thread holds at a time.
    {
        boost::shared_lock<boost::shared_mutex> shared(selected_interface_lock());
        if (!selected_interface().empty())
            return selected_interface();
    }
    boost::upgrade_lock<boost::shared_mutex> lock(selected_interface_lock());
    if (!selected_interface().empty())
        return selected_interface();
    const std::vector<Ipv4Interface> interfaces = GetIpv4Interfaces();
    if (interfaces.empty()) {
        if (!no_interface_reported.exchange(true))
            log_message("No network interface to reach the amplifiers on: until one comes up, "
                        "none of them is asked and each counts as unanswered");
        return {};
    }
    no_interface_reported.store(false);
    boost::upgrade_to_unique_lock<boost::shared_mutex> exclusive(lock);
    const Ipv4Interface &chosen = interfaces.back();
    selected_interface() = IpToString(chosen.address);
    selected_interface_name() = chosen.name;
    address_wait_reported = false;
    log_message("Selected network interface: " + chosen.name + "-" + selected_interface());
    return selected_interface();
}

void set_network_interface(const std::string &address) {
    boost::unique_lock<boost::shared_mutex> lock(selected_interface_lock());
    const std::vector<Ipv4Interface> interfaces =
        address.empty() ? std::vector<Ipv4Interface>() : GetIpv4Interfaces();
    if (const Ipv4Interface *entry = listed_address(interfaces, address))
        selected_interface_name() = entry->name;
    else if (address != selected_interface())
        selected_interface_name().clear();
    // The same address set again while it is away keeps the interface it
    // was on, so that it is still followed (and its absence said once).
    if (address != selected_interface())
        address_wait_reported = false;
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
