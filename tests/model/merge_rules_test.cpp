// The merge of an incoming row into a stored one and the domain rules that
// keep drive level, gain and sensitivity consistent, to the printed digit.
#include "backend/model/model.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

namespace {

using orv::model;

// One table case: the stored row starts with frame_type (when given) and the stored pairs, the
// incoming pairs are merged into it, and only the non-null expectations are compared, as text.
struct rule_case {
    const char *what;
    const char *frame_type; // nullptr: the row has none
    std::vector<std::pair<const char *, const char *>> stored;
    std::vector<std::pair<const char *, const char *>> incoming;
    const char *expect_gain;        // nullptr: not checked
    const char *expect_sensitivity; // nullptr: not checked
};

// Whichever of gain and sensitivity the update brings decides the other, by the frame type's rule,
// checked to the printed digit. For example, mirel gain 20 must read back sensitivity 168, and
// gain 100 gives 968, beyond the ends of the listed range.
TEST(MergeRules, GainAndSensitivityFollowEachOther) {
    const rule_case cases[] = {
        {"mirel sensitivity 255", "mirel", {}, {{"sensitivity", "255"}}, "28.703669", "255"},
        {"mirel gain 20", "mirel", {}, {{"gain", "20"}}, "20", "168"},
        {"mirel gain 0 truncates toward zero", "mirel", {}, {{"gain", "0"}}, "0", "-31"},
        {"mirel bottom of range", "mirel", {}, {{"gain", "3.203667"}}, nullptr, "0"},
        {"mirel top of range", "mirel", {}, {{"gain", "54.303669"}}, nullptr, "511"},
        {"any other type counts as mirel", "", {}, {{"gain", "20"}}, nullptr, "168"},
        {"tesira sensitivity 0", "tesira", {}, {{"sensitivity", "0"}}, "-1.096333", "0"},
        {"tesira gain 20", "tesira", {}, {{"gain", "20"}}, nullptr, "211"},
        {"tesira sensitivity 511", "tesira", {}, {{"sensitivity", "511"}}, "50.003670", nullptr},
        {"gain wins over sensitivity",
         "mirel",
         {},
         {{"gain", "20"}, {"sensitivity", "3"}},
         "20",
         "168"},
        {"results are not clamped", "mirel", {}, {{"gain", "100"}}, nullptr, "968"},
        {"no frame type: unchanged",
         nullptr,
         {},
         {{"gain", "20"}, {"sensitivity", "3"}},
         "20",
         "3"},
        {"neither in the update: no rule",
         "mirel",
         {{"gain", "20"}, {"sensitivity", "3"}},
         {{"name", "x"}},
         "20",
         "3"},
        {"stored gain drives a stored row updated by gain",
         "mirel",
         {{"sensitivity", "1"}},
         {{"gain", "20"}},
         "20",
         "168"},
    };
    // Rows are rebuilt for each case, so no value carries over between cases; every row gets id 1.
    for (const auto &c : cases) {
        model stored(1);
        if (c.frame_type != nullptr)
            stored.set("frame_type", c.frame_type);
        for (const auto &[k, v] : c.stored)
            stored.set(k, v);
        model incoming(1);
        for (const auto &[k, v] : c.incoming)
            incoming.set(k, v);
        // merge copies the incoming attributes and then applies the rules to the stored row, so
        // the checks below see the result of both.
        stored.merge(incoming);
        if (c.expect_gain) {
            EXPECT_EQ(stored.get_string("gain"), c.expect_gain) << c.what;
        }
        if (c.expect_sensitivity) {
            EXPECT_EQ(stored.get_string("sensitivity"), c.expect_sensitivity) << c.what;
        }
    }
}

// A drive level below 17.8 is raised to "17.800000", and the text "17.8" is also rewritten to that
// form, while "20" and "17.81" keep their own text. No frame_type is set, so this rule does not
// depend on one.
TEST(MergeRules, MinimumDriveLevel) {
    const std::pair<const char *, const char *> cases[] = {
        {"12", "17.800000"}, {"17.8", "17.800000"}, {"17.800000", "17.800000"},
        {"20", "20"},        {"17.81", "17.81"},    {"-5", "17.800000"},
    };
    for (const auto &[given, expected] : cases) {
        model stored(1);
        model incoming(1);
        incoming.set("flexi_desired_vpl", given);
        stored.merge(incoming);
        EXPECT_EQ(stored.get_string("flexi_desired_vpl"), expected) << given;
    }
}

// Merging a row into itself brings nothing new but still runs the rules: gain 20 rewrites
// sensitivity 100 to 168 and drive level 3 is raised. The five attributes are id, frame_type,
// gain, sensitivity and flexi_desired_vpl, so the rules add none.
TEST(MergeRules, SelfMergeAppliesTheRulesOnly) {
    model row(4);
    row.set("frame_type", "mirel");
    row.set("gain", "20");
    row.set("sensitivity", "100");
    row.set("flexi_desired_vpl", "3");
    row.merge(row);
    EXPECT_EQ(row.get_string("sensitivity"), "168");
    EXPECT_EQ(row.get_string("flexi_desired_vpl"), "17.800000");
    EXPECT_EQ(row.size(), 5u);
}

// The list already holds "other", which must not be added twice. "same" carries an equal value and
// is left out, "fresh" counts as new even though empty, and gain, rewritten by the rule from
// sensitivity 200, is not listed.
TEST(MergeRules, ChangedListNamesNewAndDifferentAttributesOnce) {
    model stored(1);
    stored.set("same", "1");
    stored.set("other", "a");
    stored.set("frame_type", "mirel");
    stored.set("gain", "20");
    model incoming(1);
    incoming.set("same", "1");
    incoming.set("other", "b");
    incoming.set("fresh", "");
    incoming.set("sensitivity", "200"); // the rule then rewrites gain: not listed
    std::vector<std::string> changed{"other"};
    stored.merge(incoming, &changed);
    EXPECT_EQ(changed, (std::vector<std::string>{"other", "fresh", "sensitivity"}));
    EXPECT_EQ(stored.get_string("same"), "1");
    EXPECT_EQ(stored.get_string("fresh"), "");
    EXPECT_EQ(stored.get_string("gain"), "23.203667");
}

// The copy stores each value before the rule's conversion throws, so the bad text is readable
// after the throw; an empty drive level also fails to convert.
TEST(MergeRules, ValuesThatDoNotConvertThrowAfterTheCopy) {
    const std::pair<const char *, const char *> cases[] = {
        {"gain", "loud"}, {"sensitivity", "x"}, {"flexi_desired_vpl", ""},
        {"gain", "1e30"}, {"gain", "nan"},
    };
    for (const auto &[name, text] : cases) {
        model stored(1);
        stored.set("frame_type", "mirel");
        model incoming(1);
        incoming.set(name, text);
        EXPECT_THROW(stored.merge(incoming), boost::bad_lexical_cast) << name << "=" << text;
        EXPECT_EQ(stored.get_string(name), text);
    }
}

} // namespace

namespace {

// Rows from outside can carry thousands of attributes; the copy then takes a
// name index. It must behave exactly like the scan.
TEST(MergeRules, LargeRowsMergeLikeSmallOnes) {
    model stored(1);
    for (int i = 0; i < 1500; ++i)
        stored.set("a" + std::to_string(i), std::to_string(i));
    // Incoming covers a1000..a2499. Names below a1200 carry the same number as stored,
    // a1200..a1499 carry the negated number and so differ, and a1500..a2499 are new.
    model incoming(1);
    for (int i = 1000; i < 2500; ++i)
        incoming.set("a" + std::to_string(i), std::to_string(i % 1200 == i ? i : -i));
    std::vector<std::string> changed{"a2400"};
    stored.merge(incoming, &changed);
    // model(1) sets id at construction, so id sits at position 0 and a0 at position 1.
    ASSERT_EQ(stored.size(), 1u + 2500u); // `id` first
    for (int i = 0; i < 2500; ++i) {
        const std::string expected = std::to_string(i < 1000 || i % 1200 == i ? i : -i);
        ASSERT_EQ(stored.attributes()[i + 1].first, "a" + std::to_string(i));
        ASSERT_EQ(stored.attributes()[i + 1].second, expected) << i;
    }
    // The changed names are a1200..a2499, 1300 of them. a2400 was already in the list, stays first
    // and is not appended again, so the first new entry is a1200.
    ASSERT_EQ(changed.size(), 1300u); // a1200..a2499, a2400 listed already
    EXPECT_EQ(changed[0], "a2400");
    EXPECT_EQ(changed[1], "a1200");
    EXPECT_EQ(changed.back(), "a2499");

    // assign_attributes from the large row must keep the target's own id text "7" rather than the
    // source's "1".
    model copy(7);
    copy.assign_attributes(stored);
    EXPECT_EQ(copy.size(), 1u + 2500u);
    EXPECT_EQ(copy.get_string("id"), "7");
}

// A name repeated later in the list keeps the place of its first entry and takes the later text,
// so length+1 entries yield length attributes. 5 and 500 try a short list and a long one.
TEST(MergeRules, FromAttributesKeepsFirstPlaceAndLaterText) {
    for (const int length : {5, 500}) {
        model::attribute_list list;
        for (int i = 0; i < length; ++i)
            list.emplace_back("n" + std::to_string(i), "first");
        list.emplace_back("n0", "later");
        const model row = model::from_attributes(3, list);
        EXPECT_EQ(row.id, 3);
        ASSERT_EQ(row.size(), static_cast<std::size_t>(length));
        EXPECT_EQ(row.attributes()[0].first, "n0");
        EXPECT_EQ(row.attributes()[0].second, "later");
    }
}

} // namespace
