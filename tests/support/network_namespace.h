#pragma once
// Every test that runs the backend or a simulated amplifier does so inside a
// network namespace of its own, so that nothing it sends (the amplifier
// protocol broadcasts to 255.255.255.255) can leave the machine.
#include <string>

namespace tovo_test {

// The veth pair made in each namespace; broadcasts sent from one end reach
// listeners bound to 0.0.0.0 on the other.
inline constexpr const char *host_side_address = "198.51.100.1";    // tovo0
inline constexpr const char *device_side_address = "198.51.100.10"; // tovo1
inline constexpr const char *host_side_interface = "tovo0";
inline constexpr const char *device_side_interface = "tovo1";

// Moves the calling process into a new network namespace (and, when not root,
// a new user namespace): loopback up, the veth pair above up with its
// addresses. Must be called while the process has a single thread. Throws
// std::runtime_error when any step fails.
void enter_isolated_network();

// Empty when the current namespace holds only lo and the veth ends made by
// enter_isolated_network; otherwise a text naming what else is there.
std::string isolation_problem();

} // namespace tovo_test
