#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace R36SPI {

// Appends a run of words to a value list unless the list would grow past
// `capacity`; false (and nothing appended) then.
template <class Word>
bool append_values(std::vector<int32_t> &list, const Word *words, size_t count, int capacity) {
    if (list.size() + count > static_cast<size_t>(capacity))
        return false;
    for (size_t i = 0; i < count; ++i)
        list.push_back(static_cast<int32_t>(words[i]));
    return true;
}

} // namespace R36SPI
