#pragma once
// The one host interface through which every Mirel amplifier is reached, the
// discovery of the amplifiers that answer on it, and device names turned back
// into device ids.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/mirel_device_id.h"

namespace orv::amp {

// The selected interface's dotted IPv4 address. When none is selected yet the
// host's last usable interface is chosen, stored and logged; empty when the
// host has none (nothing is stored then; said once in the log). The host's
// interfaces come from the list the whole process shares, listed at most
// once a second, so a host without any answers at once. Any thread may call
// it; two first calls at once choose and log only once.
// The address's network is followed: once a port has found no socket on it
// (at most once a second), or while its network is away, the host's
// interfaces are looked at; when the address has gone and another of its
// network is there (address_on_chosen_network), that one is selected, logged
// once and told to the follower. While no interface carries that network the
// choice stays; that is logged once, and its return once.
std::string select_network_interface();

// Stores `address` unchecked as the selected interface; an empty text makes
// the next select_network_interface choose again.
void set_network_interface(const std::string &address);

// Told (from, to) when the selection follows its interface to a new address;
// called on the exchanging thread, with no lock of this file held. Empty:
// nobody is told.
using interface_follower = std::function<void(const std::string &from, const std::string &to)>;
void set_interface_follower(interface_follower told);

// The amplifiers that answer a discovery broadcast on the selected interface,
// in order of arrival, each with the module class it reported (about 2.1 s).
// Empty, without sending, when there is no interface.
std::vector<MirelDeviceId> discover_mirel_devices();

// "0000002a:0000001f" with module class text "1" -> {0x2A, 0x1F, 1}. A name
// that does not split into exactly two parts at ":" (runs of ":" count as one
// cut), a half beyond 32 bits, or a module class that is no decimal number
// raises std::invalid_argument.
MirelDeviceId device_from_name(const std::string &name, const std::string &module_class);

// Leading blanks skipped, hexadecimal digits of either case read up to the
// first other character; 0 when the text does not begin with one. A number
// beyond 32 bits raises std::invalid_argument.
uint32_t parse_hex_word(const std::string &text);

} // namespace orv::amp
