#include "frontend/log_text.h"

#include "common/logger.h"

namespace {

// A URL's authority ends at its path, query or fragment; in free text a blank
// or a control character ends the URL itself.
bool ends_authority(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '?' || c == '#' || c == '\\' || byte <= 0x20 || byte == 0x7F;
}

} // namespace

std::string without_user_info(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t at = text.find("://"); at != std::string_view::npos;
         at = text.find("://", at)) {
        const std::size_t authority = at + 3;
        std::size_t end = authority;
        while (end < text.size() && !ends_authority(text[end]))
            ++end;
        // The user information is everything up to the authority's last "@":
        // a password may hold an "@" of its own.
        const std::size_t user_end = text.substr(authority, end - authority).rfind('@');
        if (user_end != std::string_view::npos) {
            out.append(text.substr(copied, authority - copied));
            out += "***";
            copied = authority + user_end;
        }
        at = end;
    }
    out.append(text.substr(copied));
    return out;
}

std::string log_text(std::string_view text) {
    return log_excerpt(without_user_info(text));
}
