/*
 * Accepts text as an IPv4 address only when it holds no embedded NUL and inet_pton parses it.
 */
#include "operations/device_texts.h"

#include <arpa/inet.h>

namespace orv {

bool is_ipv4_address(const std::string &text) {
    in_addr address{};
    return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

} // namespace orv
