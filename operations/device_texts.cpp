#include "operations/device_texts.h"

#include <arpa/inet.h>

namespace orv {

bool is_safe_device_text(const std::string &text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

bool is_ipv4_address(const std::string &text) {
    in_addr address{};
    return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

} // namespace orv
