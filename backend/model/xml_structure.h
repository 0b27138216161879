#pragma once
// The structure of an XML text as our parser, RapidXml (inside Boost's
// property tree, and on its own in the configuration reader), will take it,
// checked without recursion before that parser runs.
//
// The parser recurses once per nesting level, so a text nested deeply
// enough overflows the stack of whatever thread reads it. A scan that merely
// looks like XML miscounts where the parser reads oddly: it takes any byte
// but blanks, '/', '>' and '?' into an element name (quotes and '<'
// included), it skips a "<!" declaration to its first '>' and a DOCTYPE past
// bracketed parts, and it ends a comment, CDATA or processing instruction at
// the first terminator. This walk follows the parser's own reading step for
// step, so the depth it finds is the depth the parser will reach.
//
// On top of what the parser refuses, a text is refused here when it holds a
// NUL byte, a DOCTYPE or any other "<!" declaration (nothing we read carries
// one), a closing tag that names another element than the one it closes, or
// elements nested deeper than max_nesting_depth.
#include <string>
#include <string_view>

namespace orv {

// Why the text must not go to the parser ("... (line N)"); empty when it may.
std::string xml_structure_fault(std::string_view text);

} // namespace orv
