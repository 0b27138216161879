// A log that clients can provoke: a few lines a window, the rest counted.
#include "common/capped_log.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(CappedLog, WritesAFewLinesAWindowAndCountsTheRest) {
    capped_log log(2, 60s);
    const auto start = capped_log::clock::time_point{} + 1h;
    // (seconds after the start, what is written: "" for nothing)
    const std::pair<int, const char *> steps[] = {
        {0, "a"},
        {1, "b"},
        {2, ""},
        {59, ""},                                // the third and fourth are left out
        {60, "e (2 more before it not logged)"}, // a new window says so once
        {61, "f"},
        {62, ""},
        {200, "h (1 more before it not logged)"},
    };
    const char *lines = "abcdefgh";
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto written = log.admit(std::string(1, lines[i]), start + steps[i].first * 1s);
        EXPECT_EQ(written.value_or(""), steps[i].second) << "step " << i;
    }
}

} // namespace
