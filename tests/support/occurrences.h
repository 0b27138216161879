#pragma once
// Counting the places a text appears in another (a log, a reply).
#include <cstddef>
#include <string>

namespace tovo_test {

// How often `part` occurs in `text`, overlapping occurrences included.
inline std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace tovo_test
