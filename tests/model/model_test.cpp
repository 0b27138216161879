// Rows: typed reads and writes as the rest of the system reads them back.
#include "backend/model/model.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/lexical_cast.hpp>

namespace {

using orv::model;

// The id constructor stores the number and also an "id" attribute with its decimal text, so the
// row's size is 1.
TEST(Row, IdConstructorMirrorsTheIdAsText) {
    const model row(42);
    EXPECT_EQ(row.id, 42);
    EXPECT_EQ(row.get_string("id"), "42");
    EXPECT_EQ(row.size(), 1u);
}

// A default row has id 0 and no attributes at all.
TEST(Row, NewRowHasNoIdAttribute) {
    const model row;
    EXPECT_EQ(row.id, 0);
    EXPECT_FALSE(row.has("id"));
    EXPECT_EQ(row.size(), 0u);
}

// Floating values are written with six decimals, so 17.8f prints as 17.799999 and 17.8 as
// 17.800000. Booleans are written as 1 and 0, and the unsigned and long values print in full.
TEST(Row, SettersWriteTheTextsOthersReadBack) {
    struct written {
        const char *what;
        std::string text;
    };
    model row;
    row.set("f", 17.8f);
    row.set("d", 17.8);
    row.set("b1", true);
    row.set("b0", false);
    row.set("i", -3);
    row.set("u", 4000000000u);
    row.set("l", 1700000000123L);
    row.set("s", "text");
    row.set("s", std::string("replaced"));
    const written cases[] = {
        {"f", "17.799999"},  {"d", "17.800000"},     {"b1", "1"},       {"b0", "0"}, {"i", "-3"},
        {"u", "4000000000"}, {"l", "1700000000123"}, {"s", "replaced"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(row.get_string(c.what), c.text) << c.what;
    EXPECT_EQ(row.size(), 8u); // a setter replaces, never duplicates
}

// get<T> converts the whole text with boost::lexical_cast, so "true" as bool, and " 5" and "2.5"
// as int, all throw bad_lexical_cast. A missing name throws std::out_of_range, whether read typed
// or as a string.
TEST(Row, TypedReadsConvertTheWholeTextOrThrow) {
    model row;
    row.set("one", "1");
    row.set("zero", "0");
    row.set("true", "true");
    row.set("padded", " 5");
    row.set("float", "2.5");
    row.set("neg", "-7");
    EXPECT_TRUE(row.get<bool>("one"));
    EXPECT_FALSE(row.get<bool>("zero"));
    EXPECT_EQ(row.get<int>("neg"), -7);
    EXPECT_EQ(row.get<long>("neg"), -7L);
    EXPECT_FLOAT_EQ(row.get<float>("float"), 2.5f);
    EXPECT_THROW(row.get<bool>("true"), boost::bad_lexical_cast);
    EXPECT_THROW(row.get<int>("padded"), boost::bad_lexical_cast);
    EXPECT_THROW(row.get<int>("float"), boost::bad_lexical_cast);
    EXPECT_THROW(row.get<int>("missing"), std::out_of_range);
    EXPECT_THROW(row.get_string("missing"), std::out_of_range);
}

// The default is returned only when the name is absent; a present text that does not convert still
// throws.
TEST(Row, DefaultsCoverOnlyAMissingAttribute) {
    model row;
    row.set("bad", "x");
    row.set("good", "1.5");
    EXPECT_EQ(row.get_string_or("missing", "dflt"), "dflt");
    EXPECT_EQ(row.get_string_or("good", "dflt"), "1.5");
    EXPECT_FLOAT_EQ(row.get_float_or("missing", 9.5f), 9.5f);
    EXPECT_FLOAT_EQ(row.get_float_or("good", 9.5f), 1.5f);
    EXPECT_THROW(row.get_float_or("bad", 9.5f), boost::bad_lexical_cast);
}

// equals compares every byte, an embedded NUL included, and a missing attribute equals nothing,
// not even the empty text.
TEST(Row, EqualsComparesPresenceAndBytes) {
    model row;
    row.set("a", std::string("ab\0c", 4));
    row.set("empty", "");
    EXPECT_TRUE(row.equals("a", std::string("ab\0c", 4)));
    EXPECT_FALSE(row.equals("a", "ab"));
    EXPECT_TRUE(row.equals("empty", ""));
    EXPECT_FALSE(row.equals("missing", ""));
    EXPECT_TRUE(row.has("empty"));
}

// erase returns 1 and then 0 for the same name, and leaves the id attribute in place.
TEST(Row, EraseCountsWhatWasRemoved) {
    model row(3);
    row.set("a", "1");
    EXPECT_EQ(row.erase("a"), 1u);
    EXPECT_EQ(row.erase("a"), 0u);
    EXPECT_FALSE(row.has("a"));
    EXPECT_TRUE(row.has("id"));
}

// assign_attributes overwrites and adds the source's attributes but keeps the target's numeric id
// and id text. Attributes the source lacks, such as keep, stay.
TEST(Row, AssignAttributesKeepsOwnId) {
    model target(1);
    target.set("keep", "k");
    target.set("name", "old");
    model source(2);
    source.set("name", "new");
    source.set("extra", "e");
    target.assign_attributes(source);
    EXPECT_EQ(target.get_string("id"), "1");
    EXPECT_EQ(target.id, 1);
    EXPECT_EQ(target.get_string("name"), "new");
    EXPECT_EQ(target.get_string("extra"), "e");
    EXPECT_EQ(target.get_string("keep"), "k");
}

// Changing the copy's attribute and id must leave the original untouched.
TEST(Row, CopiesAreIndependent) {
    model a(1);
    a.set("x", "1");
    model b = a;
    b.set("x", "2");
    b.id = 5;
    EXPECT_EQ(a.get_string("x"), "1");
    EXPECT_EQ(a.id, 1);
}

// Setting an existing name updates its value in place, so "z" stays first with the new text.
TEST(Row, AttributesKeepTheOrderTheyWereFirstSet) {
    model row;
    row.set("z", "1");
    row.set("a", "2");
    row.set("z", "3");
    ASSERT_EQ(row.attributes().size(), 2u);
    EXPECT_EQ(row.attributes()[0].first, "z");
    EXPECT_EQ(row.attributes()[0].second, "3");
    EXPECT_EQ(row.attributes()[1].first, "a");
}

// A request row empties an import's project once it has been read; the
// megabytes must go with it, whether the row is changed in place or merged.
TEST(Row, AValueReplacedByAShortOneGivesItsMemoryBack) {
    // 5 MiB of text. Once it is replaced by an empty string, directly or by merging an empty
    // value, the stored string's capacity must drop below 1 KiB.
    const std::string large(std::size_t{5} << 20, 'x');
    model set_in_place(1);
    set_in_place.set("data", large);
    set_in_place.set("data", "");
    model merged(1);
    merged.set("data", large);
    model emptied(1);
    emptied.set("data", "");
    merged.merge(emptied);
    for (const model *row : {&set_in_place, &merged}) {
        EXPECT_EQ(row->get_string("data"), "");
        EXPECT_LT(row->get_string("data").capacity(), 1024u);
    }
}

} // namespace
