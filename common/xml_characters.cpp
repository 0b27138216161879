#include "common/xml_characters.h"

#include <cstdint>

namespace orv {

namespace {

constexpr char32_t invalid = 0xFFFFFFFF;

// Decodes the character at `at` and moves past it; `invalid` for anything
// that is not well-formed UTF-8.
char32_t next_character(std::string_view text, std::size_t &at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    char32_t c = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, c = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, smallest = 0x10000;
    } else {
        return invalid;
    }
    if (text.size() - at < length)
        return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char follow = byte(at + i);
        if ((follow & 0xC0) != 0x80)
            return invalid;
        c = c << 6 | (follow & 0x3F);
    }
    if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return invalid;
    at += length;
    return c;
}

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
        if (!is_char(next_character(text, at)))
            return false;
    }
    return true;
}

bool is_xml_name(std::string_view name) {
    std::size_t at = 0;
    bool first = true;
    while (at < name.size()) {
        const char32_t c = next_character(name, at);
        if (c == invalid || !(first ? is_name_start(c) : is_name_char(c)))
            return false;
        first = false;
    }
    return !first;
}

} // namespace orv
