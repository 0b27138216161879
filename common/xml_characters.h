#pragma once
// What an XML 1.0 document can carry. Every attribute name becomes an element
// name and every value becomes element text in the configuration file, so a
// row (from the page, or a text from a design file or a device) is taken in
// only when both pass; then any XML tool, and any strict reader, can read
// the project back.
#include <string_view>

namespace orv {

// Valid UTF-8 whose every character is an XML 1.0 Char: tab, line feed,
// carriage return, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF. No
// NUL, no other C0 control character, no U+FFFE or U+FFFF, no surrogate, no
// overlong or cut-off sequence.
bool is_xml_text(std::string_view text);

// A non-empty XML 1.0 Name in valid UTF-8, without ":" (reserved for
// namespace prefixes).
bool is_xml_name(std::string_view name);

} // namespace orv
