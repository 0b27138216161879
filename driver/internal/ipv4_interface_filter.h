#pragma once
// The filtering step of GetIpv4Interfaces, apart from getifaddrs so that
// tests can feed it lists the kernel would never produce (names with blanks).
#include <ifaddrs.h>

#include <vector>

#include "driver/ipv4_interfaces.h"

std::vector<Ipv4Interface> select_broadcast_ipv4_interfaces(const ifaddrs *list);
