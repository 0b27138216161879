#include "devices/mirel_network_interface.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <cctype>
#include <stdexcept>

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

// Said once each time the host turns out to have no interface, not at every
// exchange that finds none.
std::atomic<bool> no_interface_reported{false};

} // namespace

std::string select_network_interface() {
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
    log_message("Selected network interface: " + chosen.name + "-" + selected_interface());
    return selected_interface();
}

void set_network_interface(const std::string &address) {
    boost::unique_lock<boost::shared_mutex> lock(selected_interface_lock());
    selected_interface() = address;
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
