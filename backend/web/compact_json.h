#pragma once
// The compact JSON form of Boost's property-tree writer, written directly:
// the events message is built for every subscribed write-back, so it skips
// the tree. Strings are escaped byte for byte as Boost 1.74's writer does.
#include <string>
#include <string_view>

namespace orv {

// Appends `text` as a JSON string with its quotes: '"', '\\' and '/' get a
// backslash; backspace, form feed, line feed, carriage return and tab their
// short forms; other bytes below 0x20 become \u00XX (upper-case hex); every
// other byte, UTF-8 included, is copied unchanged.
void append_json_string(std::string &out, std::string_view text);

} // namespace orv
