#include "backend/model/row_index.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace orv {

namespace {

constexpr std::size_t smallest_capacity = 8;

} // namespace

std::size_t row_index::home(int id) const {
    // Fibonacci hashing: consecutive ids spread over the whole table, and the
    // top bits of the product pick the slot.
    const std::uint64_t product = static_cast<std::uint32_t>(id) * 0x9E3779B97F4A7C15ull;
    const int shift = 64 - std::countr_zero(slots_.size());
    return static_cast<std::size_t>(product >> shift) & (slots_.size() - 1);
}

std::size_t row_index::probe(int id) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(id);
    while (slots_[i].id != 0 && slots_[i].id != id)
        i = (i + 1) & mask;
    return i;
}

const std::size_t *row_index::find(int id) const {
    if (size_ == 0 || id == 0)
        return nullptr;
    const slot &found = slots_[probe(id)];
    return found.id == id ? &found.position : nullptr;
}

void row_index::set(int id, std::size_t position) {
    if ((size_ + 1) * 2 > slots_.size())
        grow_to(slots_.empty() ? smallest_capacity : slots_.size() * 2);
    slot &target = slots_[probe(id)];
    if (target.id == 0) {
        target.id = id;
        ++size_;
    }
    target.position = position;
}

bool row_index::erase(int id) {
    if (size_ == 0 || id == 0)
        return false;
    std::size_t hole = probe(id);
    if (slots_[hole].id != id)
        return false;
    // Backward shift: each later slot of the same run that may live in the
    // hole moves into it, so no run is ever cut short by an empty slot.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t next = (hole + 1) & mask; slots_[next].id != 0; next = (next + 1) & mask) {
        const std::size_t wanted = home(slots_[next].id);
        // The slot stays when its home lies after the hole, up to itself.
        const bool stays =
            hole <= next ? (hole < wanted && wanted <= next) : (hole < wanted || wanted <= next);
        if (stays)
            continue;
        slots_[hole] = slots_[next];
        hole = next;
    }
    slots_[hole] = slot();
    --size_;
    return true;
}

void row_index::clear() {
    // Fresh slots for as many ids as were held: the cost follows what the
    // table held, not the most it ever held, and a table emptied and filled
    // again to the same size (requests) does not grow anew.
    std::size_t capacity = smallest_capacity;
    while (size_ * 2 > capacity)
        capacity *= 2;
    if (capacity == slots_.size() || slots_.empty())
        std::fill(slots_.begin(), slots_.end(), slot());
    else
        slots_ = std::vector<slot>(capacity);
    size_ = 0;
}

void row_index::reserve(std::size_t count) {
    std::size_t capacity = slots_.empty() ? smallest_capacity : slots_.size();
    while (count * 2 > capacity)
        capacity *= 2;
    if (capacity != slots_.size())
        grow_to(capacity);
}

void row_index::grow_to(std::size_t capacity) {
    std::vector<slot> old = std::exchange(slots_, std::vector<slot>(capacity));
    for (const slot &s : old)
        if (s.id != 0)
            slots_[probe(s.id)] = s;
}

} // namespace orv
