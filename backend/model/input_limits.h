#pragma once

namespace orv {

// Deeper JSON or XML than this is refused before it is parsed: the parsers
// recurse once per level (a deep enough text overflows the stack), and the
// deepest thing the system stores, the configuration, needs four.
constexpr int max_nesting_depth = 64;

} // namespace orv
