// Tables: numbering, erase order, lookups, copies and the failures callers
// rely on.
#include "backend/model/generic_model.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using orv::generic_model;
using orv::id_numbering;
using orv::model;

// Id 0 yields a model without an id, which `insert` numbers and then writes the id back into.
model named(int id, const std::string &name) {
    model row = id == 0 ? model() : model(id);
    row.set("name", name);
    return row;
}

// `get_all` returns rows in storage order, which the tests use to see where erase has moved rows.
std::vector<int> ids_in_order(const generic_model &table) {
    std::vector<int> ids;
    for (const model &row : table.get_all())
        ids.push_back(row.id);
    return ids;
}

TEST(Table, InsertNumbersRowsAndWritesTheIdBack) {
    struct step {
        int given_id;
        int expected_id;
    };
    struct scenario {
        const char *what;
        std::vector<step> steps;
        std::uint32_t next_after;
    };
    // Each explicit id above `next` sets it to that id plus 1, for example 10 gives 11, which the
    // next numbered row then takes.
    const scenario scenarios[] = {
        {"first row of a new table gets 1", {{0, 1}}, 2},
        {"an explicit id raises the numbering", {{10, 10}, {0, 11}}, 12},
        {"each explicit id above next raises it", {{0, 1}, {0, 2}, {13, 13}, {22, 22}}, 23},
        {"an id below next keeps next", {{5, 5}, {3, 3}}, 6},
    };
    for (const auto &s : scenarios) {
        generic_model table("frames");
        for (const auto &st : s.steps) {
            model row = named(st.given_id, "x");
            table.insert(row);
            EXPECT_EQ(row.id, st.expected_id) << s.what;
            EXPECT_EQ(row.get_string("id"), std::to_string(st.expected_id)) << s.what;
            // The stored row carries the id in its "id" field too, not only in `model::id`.
            EXPECT_EQ(table.get(st.expected_id).get_string("id"), std::to_string(st.expected_id));
        }
        EXPECT_EQ(table.next_id.load(), s.next_after) << s.what;
    }
}

// Under keep_rising, ids 1 and 2 are never reused: after both are erased c gets 3, and after clear
// d gets 4. Under restart, erasing the last row already resets numbering, so c gets 1, and clear
// resets it again.
TEST(Table, EmptyingRestartsNumberingUnlessTheTableNeverReuses) {
    struct scenario {
        id_numbering numbering;
        int expected_after_erase_only_row;
        int expected_after_clear;
    };
    const scenario scenarios[] = {
        {id_numbering::restart_when_emptied, 1, 1},
        {id_numbering::keep_rising, 3, 4},
    };
    for (const auto &s : scenarios) {
        generic_model table("t", s.numbering);
        model a = named(0, "a"), b = named(0, "b");
        table.insert(a);
        table.insert(b);
        table.erase(a.id);
        table.erase(b.id); // the only row left
        model c = named(0, "c");
        table.insert(c);
        EXPECT_EQ(c.id, s.expected_after_erase_only_row);
        table.clear();
        model d = named(0, "d");
        table.insert(d);
        EXPECT_EQ(d.id, s.expected_after_clear);
    }
}

TEST(Table, RefusesDuplicateAndOutOfRangeIds) {
    generic_model table("frames");
    model first = named(7, "first");
    table.insert(first);
    model again = named(7, "again");
    EXPECT_THROW(table.insert(again), orv::duplicate_model_id);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.get(7).get_string("name"), "first");

    model negative = named(0, "neg");
    negative.id = -4;
    EXPECT_THROW(table.insert(negative), orv::invalid_model_id);
    // The refused negative row leaves `next` at 8, the value that row 7 set.
    EXPECT_EQ(table.next_id.load(), 8u);
}

TEST(Table, EraseMovesTheLastRowIntoTheHole) {
    struct scenario {
        const char *what;
        std::vector<int> erase;
        std::vector<int> expected;
    };
    // Erasing the first of three moves row 3 into slot 0, giving 3,2. The list {8,2,9} erases only
    // 2, and row 3 moves into its slot.
    const scenario scenarios[] = {
        {"first of three", {1}, {3, 2}}, {"middle of three", {2}, {1, 3}},
        {"last of three", {3}, {1, 2}},  {"absent id", {9}, {1, 2, 3}},
        {"list in order", {1, 3}, {2}},  {"list with absent ids", {8, 2, 9}, {1, 3}},
    };
    for (const auto &s : scenarios) {
        generic_model table("frames");
        for (int i = 0; i < 3; ++i) {
            model row = named(0, "r");
            table.insert(row);
        }
        if (s.erase.size() == 1)
            table.erase(s.erase.front());
        else
            table.erase(s.erase);
        EXPECT_EQ(ids_in_order(table), s.expected) << s.what;
        // The index must follow each moved row, or `get` would find rows at their old slots.
        for (int id : s.expected)
            EXPECT_EQ(table.get(id).id, id) << s.what;
    }
}

TEST(Table, TakeHandsOverThePresentRowsInListOrder) {
    struct scenario {
        const char *what;
        std::vector<int> take;
        std::vector<int> taken;
        std::vector<int> left;
    };
    // Taken rows come back in list order, not storage order. An id listed twice is taken once, and
    // taking 1 leaves 3,2 because the last row fills the hole.
    const scenario scenarios[] = {
        {"one", {2}, {2}, {1, 3}},
        {"list out of order", {3, 1}, {3, 1}, {2}},
        {"absent ids skipped", {9, 2, 8}, {2}, {1, 3}},
        {"an id listed twice is taken once", {1, 1}, {1}, {3, 2}},
        {"all", {1, 2, 3}, {1, 2, 3}, {}},
    };
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.what);
        generic_model table("requests", id_numbering::keep_rising);
        for (int i = 1; i <= 3; ++i) {
            model row = named(0, "r" + std::to_string(i));
            table.insert(row);
        }
        std::vector<int> taken_ids;
        for (const model &row : table.take(s.take)) {
            taken_ids.push_back(row.id);
            // Names r1 to r3 match the ids, so each returned row's name shows it is the row that
            // id held.
            EXPECT_EQ(row.get_string("name"), "r" + std::to_string(row.id));
        }
        EXPECT_EQ(taken_ids, s.taken);
        EXPECT_EQ(ids_in_order(table), s.left);
        for (int id : s.left)
            EXPECT_EQ(table.get(id).id, id);
    }
}

TEST(Table, EraseWhereMatchesExactTextAndSkipsRowsWithoutIt) {
    generic_model table("channels");
    // Ids 1 to 5 receive these frame values, row 4 gets no frame_id, and `without` becomes row 6.
    for (const char *frame : {"7", "8", "7", "", "77"}) {
        model row = named(0, "c");
        if (*frame != 0)
            row.set("frame_id", frame);
        table.insert(row);
    }
    model without;
    table.insert(without);
    table.erase_where("frame_id", "7");
    // Row 1 goes and 6 fills its slot, then row 3 goes and 5 fills its slot, giving 6,2,5,4. "77"
    // and the rows without the field stay.
    EXPECT_EQ(ids_in_order(table), (std::vector<int>{6, 2, 5, 4}));
}

TEST(Table, LookupsAnswerCopiesOrThrow) {
    generic_model table("frames");
    model three = named(3, "three");
    model five = named(5, "five");
    table.insert(three);
    table.insert(five);

    try {
        table.get(4);
        FAIL() << "no exception";
    } catch (const orv::model_not_found &e) {
        EXPECT_STREQ(e.what(), "Model not found");
    }
    // Unlike `take`, a list `get` returns one copy for each listing, so 3 appears twice, and it
    // skips the absent 9.
    const auto listed = table.get(std::vector<int>{3, 3, 9});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, 3);
    EXPECT_EQ(listed[1].id, 3);

    EXPECT_EQ(table.find("name", "five").id, 5);
    // Matching needs the exact text; a prefix finds nothing and throws.
    EXPECT_THROW(table.find("name", "fiv"), orv::model_not_found);
    EXPECT_EQ(table.find_all("name", "three").size(), 1u);
    EXPECT_TRUE(table.find_all("name", "none").empty());

    // `get` returns a copy, so editing it leaves the stored row alone.
    model copy = table.get(3);
    copy.set("name", "changed");
    EXPECT_EQ(table.get(3).get_string("name"), "three");
    EXPECT_TRUE(table.contains(5));
    EXPECT_FALSE(table.contains(4));
}

TEST(Table, WritersOnAbsentIdsChangeNothing) {
    generic_model table("frames");
    model one = named(1, "one");
    table.insert(one);
    std::vector<std::string> changed;
    // Both writers report false on an absent id, and `update` lists no changed names.
    EXPECT_FALSE(table.update(named(2, "two"), &changed));
    EXPECT_TRUE(changed.empty());
    EXPECT_FALSE(table.replace(named(2, "two")));
    EXPECT_EQ(ids_in_order(table), std::vector<int>{1});
    EXPECT_EQ(table.get(1).get_string("name"), "one");
}

TEST(Table, UpdateMergesAndListsChangedNames) {
    generic_model table("frames");
    model stored = named(1, "amp");
    stored.set("room", "A");
    table.insert(stored);
    model change(1);
    change.set("name", "amp");
    change.set("room", "B");
    change.set("rack", "2");
    std::vector<std::string> changed;
    EXPECT_TRUE(table.update(change, &changed));
    // "name" is left out because its value is unchanged; "rack" counts as changed although it is
    // new. Names come in the change's order.
    EXPECT_EQ(changed, (std::vector<std::string>{"room", "rack"}));
    const model now = table.get(1);
    EXPECT_EQ(now.get_string("room"), "B");
    EXPECT_EQ(now.get_string("rack"), "2");
}

TEST(Table, UpdateWhoseRuleFailsStoresNothing) {
    generic_model table("channels");
    model stored = named(1, "ch");
    stored.set("frame_type", "mirel");
    stored.set("gain", "20");
    table.insert(stored);
    model change(1);
    change.set("name", "renamed");
    change.set("gain", "loud");
    // The change is rejected as a whole, so the valid rename is not kept either.
    EXPECT_ANY_THROW(table.update(change));
    EXPECT_EQ(table.get(1).get_string("name"), "ch");
    EXPECT_EQ(table.get(1).get_string("gain"), "20");
}

TEST(Table, InsertIfAbsentAndUpsert) {
    generic_model table("settings");
    model first(1);
    EXPECT_TRUE(table.insert_if_absent(first));
    model second(1);
    second.set("x", "1");
    // Returns false and keeps the stored row; the `upsert` that follows replaces it.
    EXPECT_FALSE(table.insert_if_absent(second));
    EXPECT_FALSE(table.get(1).has("x"));
    table.upsert(second);
    EXPECT_EQ(table.get(1).get_string("x"), "1");
    model other(2);
    table.upsert(other);
    EXPECT_EQ(ids_in_order(table), (std::vector<int>{1, 2}));
    model fresh;
    EXPECT_TRUE(table.insert_if_absent(fresh));
    // Row 2 raised `next` to 3, so the row without an id gets 3.
    EXPECT_EQ(fresh.id, 3);
}

TEST(Table, ReplaceKeepsThePosition) {
    generic_model table("frames");
    for (int i = 0; i < 3; ++i) {
        model row = named(0, "r");
        table.insert(row);
    }
    model replacement(2);
    replacement.set("only", "this");
    EXPECT_TRUE(table.replace(replacement));
    EXPECT_EQ(ids_in_order(table), (std::vector<int>{1, 2, 3}));
    // Replace stores the new row whole, so fields it lacks, such as "name", are gone.
    EXPECT_FALSE(table.get(2).has("name"));
    EXPECT_EQ(table.get(2).get_string("only"), "this");
}

TEST(Table, AssignNumbersNewRowsAroundTheGivenIds) {
    struct scenario {
        const char *what;
        std::vector<int> given;
        std::vector<int> expected;
        std::uint32_t next_after;
    };
    const scenario scenarios[] = {
        {"ids kept", {3, 12}, {3, 12}, 13},
        {"new row first", {0, 5}, {1, 5}, 6},
        {"new row never takes a later given id", {0, 1}, {2, 1}, 3},
        {"new rows after a given id", {4, 0, 0}, {4, 5, 6}, 7},
        {"empty list", {}, {}, 1},
    };
    for (const auto &s : scenarios) {
        generic_model table("frames");
        model old = named(40, "old");
        table.insert(old);
        std::vector<model> rows;
        for (int id : s.given)
            rows.push_back(id == 0 ? model() : model(id));
        // Assign discards row 40 and recomputes `next` from the given ids, so an empty list leaves
        // 1. A new row never takes an id given later in the list, so {0,1} numbers the new row 2.
        table.assign(rows);
        EXPECT_EQ(ids_in_order(table), s.expected) << s.what;
        EXPECT_EQ(table.next_id.load(), s.next_after) << s.what;
        for (int id : s.expected)
            EXPECT_EQ(table.get(id).get_string("id"), std::to_string(id));
    }
}

TEST(Table, AssignRefusesDuplicatesWithoutTouchingTheTable) {
    generic_model table("frames");
    model old = named(40, "old");
    table.insert(old);
    // Both refusals happen before anything changes, so row 40 stays.
    EXPECT_THROW(table.assign({model(2), model(2)}), orv::duplicate_model_id);
    std::vector<model> negative{model()};
    negative[0].id = -1;
    EXPECT_THROW(table.assign(negative), orv::invalid_model_id);
    EXPECT_EQ(ids_in_order(table), std::vector<int>{40});
}

TEST(Table, InsertAllTakesEveryRowOrNone) {
    // Rows made ahead with their ids go in together, after the rows there
    // are; a batch with an id that is taken (or twice in it, or out of
    // range) changes nothing, whichever row it falls on.
    const auto batch = [](std::vector<int> ids) {
        std::vector<model> rows;
        for (const int id : ids)
            rows.push_back(named(id, "new"));
        return rows;
    };
    generic_model table("frames");
    model old = named(40, "old");
    table.insert(old);
    // The batch is appended in its own order after row 40. `next` becomes 43 from the highest id,
    // and 5 does not lower it.
    table.insert_all(batch({41, 5, 42}));
    EXPECT_EQ(ids_in_order(table), (std::vector<int>{40, 41, 5, 42}));
    EXPECT_EQ(table.next_id.load(), 43u);
    EXPECT_EQ(table.get(5).get_string("name"), "new");

    // Every row in a batch must carry an id, so 0 is refused as invalid; each case leaves rows,
    // index and `next` untouched.
    const std::pair<std::vector<int>, bool> refused[] = {
        {{43, 44, 40}, false}, // taken, at the end
        {{41, 43}, false},     // taken, first
        {{43, 44, 43}, false}, // twice in the batch
        {{43, 0}, true},       // out of range
    };
    for (const auto &[ids, invalid] : refused) {
        if (invalid)
            EXPECT_THROW(table.insert_all(batch(ids)), orv::invalid_model_id);
        else
            EXPECT_THROW(table.insert_all(batch(ids)), orv::duplicate_model_id);
        EXPECT_EQ(ids_in_order(table), (std::vector<int>{40, 41, 5, 42}));
        EXPECT_FALSE(table.contains(43));
        EXPECT_EQ(table.next_id.load(), 43u);
    }
}

TEST(Table, ForEachStopsAtTheFirstFalse) {
    generic_model table("frames");
    int visits = 0;
    // An empty table never calls the visitor.
    table.for_each([&](const model &) { return ++visits, true; });
    EXPECT_EQ(visits, 0);
    for (int i = 0; i < 3; ++i) {
        model row = named(0, "r");
        table.insert(row);
    }
    table.for_each([&](const model &) { return ++visits, false; });
    EXPECT_EQ(visits, 1);
}

// A visitor that calls back into the table it is visiting gets `std::logic_error`, while other
// tables stay readable.
TEST(Table, ForEachRefusesToReenterItsOwnTable) {
    generic_model frames("frames");
    generic_model channels("channels");
    model row = named(0, "r");
    frames.insert(row);
    model channel = named(0, "c");
    channels.insert(channel);
    EXPECT_THROW(frames.for_each([&](const model &) { return frames.contains(1); }),
                 std::logic_error);
    bool other_table_read = false;
    frames.for_each([&](const model &) { return other_table_read = channels.contains(1), true; });
    EXPECT_TRUE(other_table_read);
    model later = named(0, "after");
    frames.insert(later); // the guard is gone once the visit ends
}

TEST(Table, CopyHasItsOwnRowsAndIndex) {
    generic_model original("frames", id_numbering::keep_rising);
    for (int i = 0; i < 3; ++i) {
        model row = named(0, "orig");
        original.insert(row);
    }
    // The copy carries name, numbering and `next`. Its erase of 1 moves 3 into slot 0, and its
    // insert takes 4, with no effect on the original.
    generic_model copy = generic_model::copy_locked(original);
    EXPECT_EQ(copy.name(), "frames");
    EXPECT_EQ(copy.numbering(), id_numbering::keep_rising);
    EXPECT_EQ(copy.next_id.load(), 4u);
    copy.erase(1);
    model changed = named(2, "copy");
    copy.replace(changed);
    model added = named(0, "new");
    copy.insert(added);
    EXPECT_EQ(ids_in_order(original), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(original.get(2).get_string("name"), "orig");
    EXPECT_EQ(ids_in_order(copy), (std::vector<int>{3, 2, 4}));
    EXPECT_EQ(copy.get(2).get_string("name"), "copy");
    EXPECT_EQ(original.next_id.load(), 4u);
}

TEST(Table, TakeNextIdReservesIdsAheadOfInsertion) {
    generic_model table("channels");
    const int a = table.take_next_id();
    const int b = table.take_next_id();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    model row = named(b, "b");
    table.insert(row);
    model fresh;
    // The reservations already moved the counter to 3, so the reserved id 1 is never handed out
    // here.
    table.insert(fresh);
    EXPECT_EQ(fresh.id, 3);
}

TEST(Table, TheHighestIdLeavesTheTableNumberable) {
    generic_model table("frames");
    // After row 2147483647, the largest int, `next` has no room above.
    for (int id : {2, 2147483647}) {
        model row(id);
        table.insert(row);
    }
    // The counter has nowhere to go: free ids come from the bottom, each once.
    std::vector<int> given;
    for (int i = 0; i < 2; ++i) {
        model fresh;
        table.insert(fresh);
        given.push_back(fresh.id);
    }
    given.push_back(table.take_next_id());
    // `take_next_id` draws from the same search, so it skips 1 and 3, which have just been given,
    // and row 2.
    EXPECT_EQ(given, (std::vector<int>{1, 3, 4}));
}

// `requests` past its top: round to the bottom, skipping ids its rows carry
// and those its claim says are held elsewhere (a request still running whose
// row has gone).
TEST(Table, ARisingNumberingComesRoundItsTopPastEveryIdHeld) {
    generic_model requests("requests", id_numbering::keep_rising);
    std::vector<int> asked;
    // The claim refuses ids held elsewhere. `asked` shows it is consulted only for ids no row
    // carries: 1 and 4 are skipped without asking it.
    requests.set_id_claim([&asked](int id) {
        asked.push_back(id);
        return id != 3;
    });
    for (int id : {1, 4}) {
        model row(id);
        requests.insert(row);
    }
    // Sets the counter two below the top, so two ids come from above before the wrap.
    requests.next_id = 2147483646;
    std::vector<int> given;
    for (int i = 0; i < 4; ++i) {
        model fresh;
        requests.insert(fresh);
        given.push_back(fresh.id);
    }
    // After the top, the search starts again from 1: 1 and 4 are rows, 3 is refused by the claim,
    // so 2 and then 5 are given.
    EXPECT_EQ(given, (std::vector<int>{2147483646, 2147483647, 2, 5}));
    EXPECT_EQ(asked, (std::vector<int>{2147483646, 2147483647, 2, 3, 5}));

    // A row's own id does not move the numbering (past the top, it would
    // send it back up there); nor does emptying the table.
    model own(2147483000);
    requests.insert(own);
    requests.clear();
    // Neither the own id 2147483000 nor the clear moved the counter, which stood at 6 after giving
    // 5.
    EXPECT_EQ(requests.take_next_id(), 6);
    EXPECT_EQ(requests.next_id.load(), 7u);
}

TEST(Table, Paths) {
    // `table_path` joins the parent and table name with a dot; `element_path` adds one more
    // segment, which in both cases here is the table name without its last letter.
    EXPECT_EQ(generic_model::element_path("frames", "configuration"), "configuration.frames.frame");
    EXPECT_EQ(generic_model::element_path("project_dirty", "configuration"),
              "configuration.project_dirty.project_dirt");
    EXPECT_EQ(generic_model::table_path("settings", "configuration"), "configuration.settings");
}

} // namespace
