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

// The name the row's last lists gave `address`; empty when they did not
// list it (or the two lists do not pair up).
std::string listed_name_of(const model &row, const std::string &address) {
    std::vector<std::string> addresses;
    split_string(row.get_string_or("network_interface", ""), addresses, " ");
    std::erase(addresses, std::string());
    const std::vector<std::string> names =
        parse_interface_names(row.get_string_or("network_interface_names", ""));
    if (names.size() != addresses.size())
        return {};
    const auto at = std::find(addresses.begin(), addresses.end(), address);
    return at == addresses.end() ? std::string() : names[at - addresses.begin()];
}

// The user's choice (`wanted`, else the row's current one) on the host as it
// is now: that address, or another of its network (see
// address_on_chosen_network); while no interface carries that network the
// choice stays as it is. Only a row with no choice at all takes the last
// interface.
std::string pick_interface(const std::vector<network_interface_entry> &interfaces,
                           const std::string &wanted, const model &current_row) {
    const std::string chosen =
        wanted.empty() ? current_row.get_string_or("selected_interface", "") : wanted;
    if (chosen.empty())
        return interfaces.back().address;
    const std::string found =
        address_on_chosen_network(interfaces, chosen, listed_name_of(current_row, chosen));
    return found.empty() ? chosen : found;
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
    model change(settings_row_id);
    if (interfaces.empty()) {
        // The lists say what the host has now; the user's choice is kept for
        // when the interface comes back, a choice asked for now included.
        get_settings(service);
        if (!wanted.empty())
            change.set("selected_interface", wanted);
        change.set("network_interface", "");
        change.set("network_interface_names", "");
        service.get_generic_model("settings").update(change);
        return;
    }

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
    change.set("selected_interface", pick_interface(interfaces, wanted, current));
    change.set("network_interface", addresses);
    change.set("network_interface_names", names);
    service.get_generic_model("settings").update(change);
}

std::vector<std::string> parse_interface_names(const std::string &text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('"', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string piece = text.substr(start, end - start);
        if (piece.find_first_not_of(' ') != std::string::npos)
            names.push_back(piece);
        start = end + 1;
    }
    return names;
}

std::string choose_network_interface(const std::string &override_address,
                                     const std::string &current,
                                     const std::vector<std::string> &available) {
    const std::string &candidate = override_address.empty() ? current : override_address;
    if (candidate.empty()) {
        log_message("Selected interface empty, picking an alternative!");
        return available.empty() ? std::string() : available.back();
    }
    // Another address of the chosen network has been taken for it already
    // (update_network_interface_settings); anything else would be a guess at
    // another network, so the choice stays and its amplifiers go unanswered.
    if (std::find(available.begin(), available.end(), candidate) == available.end())
        log_message("Selected interface did not match any of the available interfaces; kept "
                    "until its network is back: " +
                    log_excerpt(candidate));
    return candidate;
}

boost::property_tree::ptree make_discovery_settings(api &service) {
    update_network_interface_settings(
        service, get_settings(service).get_string_or("selected_interface", ""));
    const model settings = get_settings(service);
    const std::vector<std::string> names =
        parse_interface_names(settings.get_string_or("network_interface_names", ""));
    std::vector<std::string> addresses;
    split_string(settings.get_string_or("network_interface", ""), addresses, " ");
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
