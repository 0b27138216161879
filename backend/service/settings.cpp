#include "backend/service/settings.h"

#include "backend/service/api.h"
#include "common/logger.h"
#include "common/strings.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace orv {

namespace {

constexpr int settings_row_id = 1;

std::string pick_interface(const std::vector<network_interface_entry> &interfaces,
                           const std::string &wanted, const std::string &current) {
    std::vector<std::string> addresses;
    for (const auto &entry : interfaces)
        addresses.push_back(entry.address);
    if (!wanted.empty()) {
        // An exact match first: the closeness measure alone would pick
        // 10.0.0.10 for a wanted 10.0.0.1 listed after it.
        if (std::find(addresses.begin(), addresses.end(), wanted) != addresses.end())
            return wanted;
        return closest_string(wanted, addresses);
    }
    if (!current.empty())
        return current;
    return addresses.back();
}

// The names between double quotes, in order (blanks between them ignored).
std::vector<std::string> quoted_names(const std::string &text) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while ((pos = text.find('"', pos)) != std::string::npos) {
        const std::size_t end = text.find('"', pos + 1);
        if (end == std::string::npos)
            break;
        names.push_back(text.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return names;
}

} // namespace

model get_settings(api &service) {
    generic_model &settings = service.get_generic_model("settings");
    model fresh(settings_row_id);
    settings.insert_if_absent(fresh);
    return settings.get(settings_row_id);
}

void set_setting(api &service, model row) {
    service.get_generic_model("settings").upsert(row);
}

void update_network_interface_settings(api &service, const std::string &wanted) {
    if (!service.hooks().list_network_interfaces)
        return;
    const std::vector<network_interface_entry> interfaces =
        service.hooks().list_network_interfaces();
    if (interfaces.empty())
        return;

    const model current = get_settings(service);
    std::string addresses;
    std::string names;
    for (const auto &entry : interfaces) {
        if (!addresses.empty()) {
            addresses += ' ';
            names += ' ';
        }
        addresses += entry.address;
        names += '"' + entry.name + '"';
    }
    model change(settings_row_id);
    change.set("selected_interface",
               pick_interface(interfaces, wanted, current.get_string_or("selected_interface", "")));
    change.set("network_interface", addresses);
    change.set("network_interface_names", names);
    service.get_generic_model("settings").update(change);
}

boost::property_tree::ptree make_discovery_settings(api &service) {
    update_network_interface_settings(
        service, get_settings(service).get_string_or("selected_interface", ""));
    const model settings = get_settings(service);
    const std::vector<std::string> names =
        quoted_names(settings.get_string("network_interface_names"));
    std::vector<std::string> addresses;
    split_string(settings.get_string("network_interface"), addresses, " ");
    std::erase(addresses, std::string());
    if (names.size() != addresses.size()) {
        log_message("expected #interface-names to be the same as #interface-ip:s");
        throw std::runtime_error("ip and network names do not match");
    }
    boost::property_tree::ptree answer;
    boost::property_tree::ptree networks;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string address = addresses[i];
        std::erase(address, '"');
        // A name is one path step, whatever it holds (dots included).
        networks.push_back({names[i], boost::property_tree::ptree(address)});
    }
    answer.add_child("networks", networks);
    answer.put("selected_ip", settings.get_string_or("selected_interface", ""));
    return answer;
}

} // namespace orv
