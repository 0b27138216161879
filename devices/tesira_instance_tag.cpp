/*
 * Checks that an instance tag is XML text that cannot break a quoted command line.
 */
#include "devices/tesira_instance_tag.h"

#include "common/xml_characters.h"

namespace orv {

bool is_usable_instance_tag(std::string_view tag) {
    // The byte scan runs first, and short-circuiting skips is_xml_text once a forbidden byte is
    // found.
    return tag.find_first_of("\"\r\n\x7f") == std::string_view::npos && is_xml_text(tag);
}

} // namespace orv
