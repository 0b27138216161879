/*
 * Finds the line of words a miss should read, orders a pass's rows so those lines are read range
 * by range, and keeps the lines read for lookup by block type and word.
 */
#include "devices/tesira_read_cache.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace orv::amp {

std::optional<param_block> param_to_cacheline(std::int32_t block_type, std::int32_t word) {
    for (const tesira_cache_range &range : cache_ranges) {
        if (range.block_type == block_type && range.first_word <= word && word <= range.last_word)
            return param_block{block_type, word,
                               std::min(word + cache_line_words - 1, range.last_word)};
    }
    return std::nullopt;
}

std::vector<std::size_t> cache_read_order(const std::vector<param_descriptor> &rows) {
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Rows without a Tesira address sort as (0, 0, 0), ahead of every Tesira row, and the stable
    // sort leaves them in table order.
    const auto position = [&rows](std::size_t i) {
        const tesira_param_address *address = rows[i].tesira_address();
        return address ? std::tuple(1, address->block_type, address->word_index)
                       : std::tuple(0, 0, 0);
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return position(a) < position(b); });
    return order;
}

std::optional<std::uint32_t> tesira_read_cache::find_cached_value(std::int32_t block_type,
                                                                  std::int32_t word) const {
    for (const tesira_cache_line &line : lines_) {
        if (line.block.type == block_type && line.block.start <= word && word <= line.block.end) {
            const auto position = static_cast<std::size_t>(word - line.block.start);
            // A line holding fewer values than its block spans answers as a miss for the words it
            // lacks.
            if (position < line.values.size())
                return line.values[position];
        }
    }
    return std::nullopt;
}

void tesira_read_cache::store_cache_line(const param_block &block,
                                         const std::vector<std::uint32_t> &values) {
    lines_.push_back({block, values});
}

} // namespace orv::amp
