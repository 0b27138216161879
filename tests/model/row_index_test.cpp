// The id -> position index under every table: random inserts, overwrites and
// erases against std::unordered_map, with ids that crowd into long probe runs.
#include "backend/model/row_index.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <unordered_map>

namespace {

// Walks every id from 1 to largest_id, so absent ids and present ones with their positions are
// both checked, not just the count.
void expect_same(const orv::row_index &index, const std::unordered_map<int, std::size_t> &expected,
                 int largest_id, int step) {
    ASSERT_EQ(index.size(), expected.size()) << "step " << step;
    for (int id = 1; id <= largest_id; ++id) {
        const std::size_t *found = index.find(id);
        const auto it = expected.find(id);
        if (it == expected.end()) {
            ASSERT_EQ(found, nullptr) << "id " << id << " step " << step;
        } else {
            ASSERT_NE(found, nullptr) << "id " << id << " step " << step;
            ASSERT_EQ(*found, it->second) << "id " << id << " step " << step;
        }
    }
}

TEST(RowIndex, MatchesAReferenceMapThroughRandomChanges) {
    struct id_range {
        const char *what;
        int largest_id;
    };
    // Few ids: the index stays small and full of long runs that erasing must
    // keep whole. Many ids: it grows and shrinks through several sizes.
    const id_range ranges[] = {{"few ids", 12}, {"many ids", 3000}};
    for (const auto &range : ranges) {
        SCOPED_TRACE(range.what);
        std::mt19937 random(20261214);
        orv::row_index index;
        std::unordered_map<int, std::size_t> expected;
        for (int step = 0; step < 20000; ++step) {
            // Ids are drawn from 1..largest_id; with 12 ids, the same few keys are set and erased
            // again and again.
            const int id = static_cast<int>(random() % range.largest_id) + 1;
            // Three sevenths of steps set, three sevenths erase, and one in 200 of the rest clears
            // everything.
            switch (random() % 7) {
            case 0:
            case 1:
            case 2: {
                const std::size_t position = random() % 100000;
                index.set(id, position);
                expected[id] = position;
                break;
            }
            case 3:
            case 4:
            case 5:
                // erase must report true exactly when the reference map held the id.
                ASSERT_EQ(index.erase(id), expected.erase(id) == 1) << "step " << step;
                break;
            default:
                if (random() % 200 == 0) {
                    index.clear();
                    expected.clear();
                }
            }
            // A full check every 997 steps keeps the run short; -1 marks the final check.
            if (step % 997 == 0)
                expect_same(index, expected, range.largest_id, step);
        }
        expect_same(index, expected, range.largest_id, -1);
    }
}

// find and erase on an index that never allocated must answer nothing. INT_MAX must survive
// reserve's regrowth, and a copy must own its entries, so erasing or clearing one leaves the
// other.
TEST(RowIndex, EdgesOfTheIdRangeAndCopies) {
    orv::row_index index;
    EXPECT_EQ(index.find(1), nullptr); // empty, never grown
    EXPECT_FALSE(index.erase(1));
    index.set(INT_MAX, 7);
    index.set(1, 3);
    index.reserve(1000);
    ASSERT_NE(index.find(INT_MAX), nullptr);
    EXPECT_EQ(*index.find(INT_MAX), 7u);

    orv::row_index copy = index;
    copy.erase(1);
    EXPECT_TRUE(index.contains(1));
    EXPECT_FALSE(copy.contains(1));
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(copy.size(), 1u);
}

// After growing to 100000 entries and erasing all but three, clear must shrink the table to at
// most 8 slots. Filled with 1000 entries and cleared, it keeps its size, and setting afterwards
// still works.
TEST(RowIndex, ClearingCostsWhatIsHeldNotTheMostEverHeld) {
    orv::row_index index;
    for (int id = 1; id <= 100000; ++id)
        index.set(id, static_cast<std::size_t>(id));
    for (int id = 4; id <= 100000; ++id)
        index.erase(id);
    index.clear();
    EXPECT_LE(index.capacity(), 8u);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_FALSE(index.contains(1));
    for (int id = 1; id <= 1000; ++id)
        index.set(id, 0);
    const std::size_t filled = index.capacity();
    index.clear();
    EXPECT_EQ(index.capacity(), filled); // emptied and filled again: no growing anew
    index.set(7, 70);
    EXPECT_EQ(*index.find(7), 70u);
}

} // namespace
