#include "common/xml_characters.h"

#include "common/strings.h"

#include <cstdint>

namespace orv {

namespace {

bool is_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_name_start(char32_t c) {
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
           (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(char32_t c) {
    return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

} // namespace

bool is_xml_text(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        // Plain ASCII is by far the most common: judge it without decoding.
        const auto b = static_cast<unsigned char>(text[at]);
        if (b >= 0x20 && b < 0x80) {
            ++at;
            continue;
        }
        if (!is_char(next_utf8_character(text, at)))
            return false;
    }
    return true;
}

bool is_xml_name(std::string_view name) {
    std::size_t at = 0;
    bool first = true;
    while (at < name.size()) {
        const char32_t c = next_utf8_character(name, at);
        if (c == not_utf8 || !(first ? is_name_start(c) : is_name_char(c)))
            return false;
        first = false;
    }
    return !first;
}

} // namespace orv
