#pragma once
// Row 1 of `settings`: the page's settings, the project's file name and the
// network interface the amplifiers are reached on.
#include "backend/model/model.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace orv {

class api;

// A copy of settings row 1; an empty row 1 is made first when there is none.
model get_settings(api &service);
// Stores the row (id 1) as settings row 1, replacing it or inserting it.
void set_setting(api &service, model row);
// Lists the host's interfaces and records them in settings row 1:
// `selected_interface` (the wanted address, else the row's current choice,
// found on the host as address_on_chosen_network finds it: itself, else an
// address of its network, by preference on the interface the row's last
// lists named it on; kept as it is while no interface carries its network;
// the last interface only when there is no choice at all),
// `network_interface` (the addresses) and `network_interface_names` (the
// quoted names). Only these three attributes are written, so a concurrent
// change to another setting is not lost. A host without such an interface
// empties both lists and keeps the choice (the wanted one when given).
void update_network_interface_settings(api &service, const std::string &wanted);
// The names of a `network_interface_names` text: the pieces between double
// quotes, less those that hold nothing but blanks (inner blanks are kept).
std::vector<std::string> parse_interface_names(const std::string &text);
// The address to use: `override` when given, else `current`; nothing at all
// gives the last available address. A candidate that is not available is
// logged and kept: its network is away, and any other address would be a
// guess at another network.
std::string choose_network_interface(const std::string &override_address,
                                     const std::string &current,
                                     const std::vector<std::string> &available);
// {"networks": {name: address, ...}, "selected_ip": address} after refreshing
// the interface settings. Throws std::runtime_error when the stored name and
// address lists differ in length.
boost::property_tree::ptree make_discovery_settings(api &service);

} // namespace orv
