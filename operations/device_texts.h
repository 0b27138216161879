#pragma once
// Checks on texts that go to a device or a server as they are.
#include <string>

namespace orv {

// False for a text holding a double quote or a control character (NUL, CR,
// LF and the others below 0x20, and DEL): such a text would end a Tesira
// command early and start another.
bool is_safe_device_text(const std::string &text);

// A dotted-decimal IPv4 address ("198.51.100.7"), nothing else: no host name
// to look up and no trailing text.
bool is_ipv4_address(const std::string &text);

} // namespace orv
