#pragma once
// XML texts nested far deeper than any reader may follow, in the forms that
// a scan which counts levels differently from the parser lets through: each
// would overflow the stack of the thread that parses it.
#include <string>
#include <utility>
#include <vector>

namespace tovo_test {

inline std::string opening_tags(int levels) {
    std::string tags;
    tags.reserve(3 * static_cast<std::size_t>(levels));
    for (int i = 0; i < levels; ++i)
        tags += "<a>";
    return tags;
}

// (what the form is, the text) for `levels` nested elements after the trick.
inline std::vector<std::pair<std::string, std::string>> deep_xml_forms(int levels = 100000) {
    const std::string deep = opening_tags(levels);
    return {
        // The parser skips "<!DOCTYPE[" only to its first '>', not past a
        // bracketed internal subset.
        {"DOCTYPE internal subset", "<r><!DOCTYPE[" + deep + "]>"},
        {"DOCTYPE with blank", "<!DOCTYPE r [" + deep + "]><r/>"},
        // "</<!-->" closes <x> for the parser; the nesting after it is real.
        {"closing tag around a comment", "<x></<!--><h>" + deep},
        // A quote is part of an element name for the parser.
        {"quote in an element name", "<\">" + deep},
        {"plain", deep},
    };
}

} // namespace tovo_test
