#pragma once
// A FIFO in one block that doubles when full and never shrinks: once it has
// grown to the longest queue seen, pushing and popping allocate nothing (a
// std::deque allocates and frees a block every few items, and does so under
// the queue's lock).
#include <cstddef>
#include <utility>
#include <vector>

namespace orv {

template <typename T> class ring_buffer {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }

    void push_back(T &&item) {
        if (count_ == slots_.size())
            grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(item);
        ++count_;
    }

    T &front() { return slots_[head_]; }

    // The slot keeps the moved-from item until it is written again.
    void pop_front() {
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }

private:
    void grow() {
        std::vector<T> larger(slots_.empty() ? 16 : slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i)
            larger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_ = std::move(larger);
        head_ = 0;
    }

    std::vector<T> slots_; // a power of two in size
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

} // namespace orv
