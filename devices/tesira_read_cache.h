#pragma once
// The read cache of a Tesira-hosted amplifier. A pass of single-parameter
// reads would cost one peek (one round trip to the server) per parameter;
// instead a miss reads a whole line of up to 56 words from the requested
// one on, and later parameters in that run are served from memory. Lines
// never cross the ranges below, the runs of words the amplifier keeps
// together.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "devices/device.h"

namespace orv::amp {

struct tesira_cache_line {
    param_block block;
    std::vector<std::uint32_t> values; // words block.start..block.end in order
};

struct tesira_cache_range {
    std::int32_t block_type;
    std::int32_t first_word;
    std::int32_t last_word;
};

inline constexpr std::array<tesira_cache_range, 9> cache_ranges{{
    {0, 0, 17},
    {0, 23, 27},
    {2, 0, 35},
    {3, 0, 11},
    {5, 0, 184},
    {16, 0, 7},
    {16, 36, 40},
    {18, 0, 68},
    {32, 0, 8},
}};

// Words per cache line: the requested word and up to 55 after it.
inline constexpr std::int32_t cache_line_words = 56;

// The line to read for a miss on (block type, word): from the word to the end
// of its range, at most cache_line_words long; none when no range holds it.
std::optional<param_block> param_to_cacheline(std::int32_t block_type, std::int32_t word);

// The order in which a pass over `rows` reads them so that the cache reads
// each range once: Tesira words by block type and word, which is the order
// of the ranges and, within a range, lets the first miss take in every later
// word up to the line's length. (Table order would miss twice in a range
// whose higher words come first.) Rows of another family keep their order.
// Indexes into `rows`.
std::vector<std::size_t> cache_read_order(const std::vector<param_descriptor> &rows);

// Lines in the order they were read; they may overlap, and a lookup takes
// the oldest line that holds the word. Not synchronised: the device guards it.
class tesira_read_cache {
public:
    void clear() { lines_.clear(); }
    std::optional<std::uint32_t> find_cached_value(std::int32_t block_type,
                                                   std::int32_t word) const;
    void store_cache_line(const param_block &block, const std::vector<std::uint32_t> &values);
    std::size_t line_count() const { return lines_.size(); }

private:
    std::vector<tesira_cache_line> lines_;
};

} // namespace orv::amp
