#pragma once
// Checks on texts that go to a device or a server as they are (what a Tesira
// instance tag may hold: devices/tesira_instance_tag.h).
#include <string>

namespace orv {

// A dotted-decimal IPv4 address ("198.51.100.7"), nothing else: no host name
// to look up and no trailing text.
bool is_ipv4_address(const std::string &text);

} // namespace orv
