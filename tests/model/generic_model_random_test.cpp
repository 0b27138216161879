// The table against a plain reference through long random sequences of
// inserts, erases, replaces, updates and clears: catches index and position
// bugs that only show after the vector has grown, shrunk or been emptied.
#include "backend/model/generic_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

namespace {

using orv::generic_model;
using orv::id_numbering;
using orv::model;

// What the table should hold: rows in order as (id, value), and the next id.
struct reference_table {
    // Chooses both whether emptying the table sends `next` back to 1 and whether an explicit id
    // can raise `next`, so the reference follows the same rule as the table under test.
    id_numbering numbering;
    std::vector<std::pair<int, std::string>> rows;
    // Starts at 1, like a new table; `expect_same` compares it with the table's `next_id` after
    // every step.
    std::uint32_t next = 1;

    // Linear search is enough here, because at most a few hundred rows exist and ids 1 to 60 are
    // looked up constantly.
    std::optional<std::size_t> position(int id) const {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].first == id)
                return i;
        return std::nullopt;
    }
    // Only the restarting numbering forgets its counter; under keep_rising, `next` survives both
    // `clear` and the erasure of the last row.
    void clear() {
        rows.clear();
        if (numbering == id_numbering::restart_when_emptied)
            next = 1;
    }
    // Id 0 means "number it". Under keep_rising the loop skips ids that rows already carry; for
    // example, with rows 3 and 4 and `next` 3 it hands out 5 and leaves `next` at 6. Under restart
    // the body runs once, because explicit ids have already pushed `next` above every stored id.
    bool insert(int id, const std::string &value) { // false: refused as duplicate
        const bool rising = numbering == id_numbering::keep_rising;
        if (id == 0) {
            do
                id = static_cast<int>(next++);
            while (rising && position(id));
        } else if (position(id)) {
            return false;
        }
        // A row's own id moves only a numbering that restarts.
        if (!rising)
            next = std::max(next, static_cast<std::uint32_t>(id) + 1);
        rows.emplace_back(id, value);
        return true;
    }
    // Mirrors the table's removal: the last row moves into the hole, so rows 1,2,3 become 3,2
    // after erasing 1. An absent id changes nothing. Erasing the only row goes through `clear` so
    // that a restarting numbering resets.
    void erase(int id) {
        const auto p = position(id);
        if (!p)
            return;
        if (rows.size() == 1)
            return clear();
        rows[*p] = rows.back();
        rows.pop_back();
    }
};

// A model built without an id arrives with id 0, which the table numbers; any other id is kept as
// given.
model row_of(int id, const std::string &value) {
    model row = id == 0 ? model() : model(id);
    row.set("v", value);
    return row;
}

// Checks row order, values and each row's stored "id" field, then `next_id`, then `contains` and
// `get` for ids 1 to 79, which covers every explicit id (1 to 60) whether present or not. An
// ASSERT failure returns only from this helper.
void expect_same(const generic_model &table, const reference_table &expected, int step) {
    const auto all = table.get_all();
    ASSERT_EQ(all.size(), expected.rows.size()) << "step " << step;
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i].id, expected.rows[i].first) << "step " << step << " position " << i;
        ASSERT_EQ(all[i].get_string("v"), expected.rows[i].second) << "step " << step;
        ASSERT_EQ(all[i].get_string("id"), std::to_string(all[i].id));
    }
    ASSERT_EQ(table.next_id.load(), expected.next) << "step " << step;
    for (int id = 1; id < 80; ++id) {
        const auto p = expected.position(id);
        ASSERT_EQ(table.contains(id), p.has_value()) << "step " << step << " id " << id;
        if (p) {
            ASSERT_EQ(table.get(id).get_string("v"), expected.rows[*p].second) << "step " << step;
        } else {
            ASSERT_THROW(table.get(id), orv::model_not_found);
        }
    }
}

void run(id_numbering numbering, unsigned seed) {
    std::mt19937 random(seed);
    // Returns 0 to n-1 from the seeded generator, so each seed replays the same sequence of
    // operations.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    generic_model table("frames", numbering);
    reference_table expected{numbering, {}, 1};
    for (int step = 0; step < 3000; ++step) {
        const std::string value = std::to_string(pick(5));
        // The narrow range makes explicit ids collide often with stored and erased rows.
        const int some_id = pick(60) + 1; // present or not
        // The 20 cases weight the operations: inserts 8 of 20, erases 5 of 20, and rarer replaces,
        // updates, upserts, clears and copies.
        switch (pick(20)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5: { // insert, numbered
            model row = row_of(0, value);
            table.insert(row);
            expected.insert(0, value);
            break;
        }
        case 6:
        case 7: { // insert with an id, maybe a duplicate
            model row = row_of(some_id, value);
            // The reference decides freshness first; for a duplicate the table must throw, and the
            // full check after the step proves it stored nothing.
            const bool fresh = expected.insert(some_id, value);
            if (fresh)
                table.insert(row);
            else
                EXPECT_THROW(table.insert(row), orv::duplicate_model_id);
            break;
        }
        case 8:
        case 9:
        case 10:
        case 11:
            table.erase(some_id);
            expected.erase(some_id);
            break;
        case 12: { // erase a list, or take it
            // `some_id` is listed twice, so the second occurrence finds nothing left. The
            // reference records only rows present at that moment, in list order, which is the
            // order `take` must return.
            const std::vector<int> ids{some_id, pick(60) + 1, some_id};
            std::vector<std::pair<int, std::string>> present;
            for (int id : ids)
                if (const auto p = expected.position(id)) {
                    present.push_back(expected.rows[*p]);
                    expected.erase(id);
                }
            if (pick(2) == 0) {
                table.erase(ids);
            } else {
                const std::vector<model> taken = table.take(ids);
                ASSERT_EQ(taken.size(), present.size()) << "step " << step;
                for (std::size_t i = 0; i < taken.size(); ++i) {
                    EXPECT_EQ(taken[i].id, present[i].first) << "step " << step;
                    EXPECT_EQ(taken[i].get_string("v"), present[i].second) << "step " << step;
                }
            }
            break;
        }
        case 13: {
            table.erase_where("v", value);
            // Ids are collected first because `expected.erase` reorders `rows` and would disturb a
            // loop over them.
            std::vector<int> ids;
            for (const auto &[id, v] : expected.rows)
                if (v == value)
                    ids.push_back(id);
            for (int id : ids)
                expected.erase(id);
            break;
        }
        case 14:
        case 15: { // replace or update, present or not
            const std::string changed = "r" + value;
            if (pick(2) == 0)
                table.replace(row_of(some_id, changed));
            else
                table.update(row_of(some_id, changed));
            // Both replace and update must keep the row's position and change nothing for an
            // absent id.
            if (const auto p = expected.position(some_id))
                expected.rows[*p].second = changed;
            break;
        }
        case 16: { // upsert
            model row = row_of(some_id, value);
            table.upsert(row);
            if (const auto p = expected.position(some_id))
                expected.rows[*p].second = value;
            else
                expected.insert(some_id, value);
            break;
        }
        case 17: {
            model row = row_of(some_id, value);
            table.insert_if_absent(row);
            if (!expected.position(some_id))
                expected.insert(some_id, value);
            break;
        }
        case 18:
            // Clears happen only once in about 200 steps, so the table usually grows large before
            // it is emptied.
            if (pick(10) == 0) {
                table.clear();
                expected.clear();
            }
            break;
        default: { // copy, then carry on with the copy's state checked too
            // Checking the copy does not replace the check of `table` that follows.
            const generic_model copy(table);
            expect_same(copy, expected, step);
            break;
        }
        }
        expect_same(table, expected, step);
        // Fatal failures inside `expect_same` end only that helper; this stops the run before the
        // steps go on from a state that has already diverged.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST(TableRandomised, MatchesReferenceWhenNumberingRestarts) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        // The seed appears in every failure message, so a failing sequence can be rerun.
        SCOPED_TRACE(seed);
        run(id_numbering::restart_when_emptied, seed);
    }
}

TEST(TableRandomised, MatchesReferenceWhenNumberingKeepsRising) {
    for (unsigned seed = 11; seed <= 15; ++seed) {
        SCOPED_TRACE(seed);
        run(id_numbering::keep_rising, seed);
    }
}

} // namespace
