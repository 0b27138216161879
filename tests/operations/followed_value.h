#pragma once
// A value an amplifier reports that a test counts up while it watches the
// amplifier's row: how far behind its amplifier the row is at any moment.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace tovo_test {

class followed_value {
public:
    using clock = std::chrono::steady_clock;

    explicit followed_value(int start = 50) : start_(start), value_(start) {}

    int start() const { return start_; }
    // What the amplifier holds now.
    int value() const { return value_; }
    // The amplifier takes the next value now (the caller hands it over).
    int count_up() {
        changed_.push_back(clock::now());
        return ++value_;
    }
    // How far behind the amplifier a row that shows `shown` at `at` is: how
    // long ago the amplifier left that value (zero while it still holds it).
    clock::duration lag(int shown, clock::time_point at) const {
        if (shown >= value_)
            return clock::duration::zero();
        // The value shown + 1 was taken at changed_[shown - start].
        const int left = std::max(shown, start_) - start_;
        return at - changed_[static_cast<std::size_t>(left)];
    }

private:
    int start_;
    int value_;
    std::vector<clock::time_point> changed_; // [k]: when the value became start + k + 1
};

} // namespace tovo_test
