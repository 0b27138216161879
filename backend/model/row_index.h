#pragma once
// orv::row_index: where each row of a table sits, by id.
//
// An open-addressing hash table with linear probing, stored in one vector of
// (id, position) slots: no allocation per row (a request that lives for a
// millisecond costs the table no memory traffic beyond its row), a lookup
// touches one or two cache lines, and a copy of the table copies one block.
// Erasing shifts the following slots back instead of leaving tombstones, so
// lookups stay short however many rows come and go. Ids are those a table
// accepts (1..2147483647); 0 marks an empty slot.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

class row_index {
public:
    // The position stored for `id`, or nullptr.
    const std::size_t *find(int id) const;
    bool contains(int id) const { return find(id) != nullptr; }
    std::size_t size() const { return size_; }
    // Slots held (a power of two, at least twice size()).
    std::size_t capacity() const { return slots_.size(); }

    // Stores the position of `id`, inserting the id when it is absent.
    void set(int id, std::size_t position);
    // Removes `id`; false when it was absent.
    bool erase(int id);
    // Costs what the index holds: keeps room for as many ids as it held.
    void clear();
    // Room for `count` ids without growing.
    void reserve(std::size_t count);

private:
    struct slot {
        int id = 0;
        std::size_t position = 0;
    };

    std::size_t home(int id) const;
    // The slot holding `id`, or the empty slot where it would go.
    std::size_t probe(int id) const;
    void grow_to(std::size_t capacity);

    std::vector<slot> slots_; // a power of two in size, at most half full
    std::size_t size_ = 0;
};

} // namespace orv
