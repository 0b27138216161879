// Tolerant comparison, diffs and the device-binding test.
#include "backend/model/model_compare.h"

#include "log_capture.h"

#include <gtest/gtest.h>

namespace {

using orv::model;

// Numeric texts compare by value within the tolerance, and a gap equal to the tolerance (0 vs
// 0.005) counts as different. "1x" vs "1" and " 2" vs "2" match; "" vs "0", "nan" vs "NaN" and
// "1e50" vs "1e50 " do not. Other texts must match exactly.
TEST(ValuesEqual, WithinTolerance) {
    struct compare_case {
        const char *a;
        const char *b;
        float tolerance;
        bool equal;
    };
    const compare_case cases[] = {
        {"1.000", "1.004", 0.005f, true},  {"1.000", "1.006", 0.005f, false},
        {"0", "0.005", 0.005f, false},     {"abc", "abd", 0.005f, false},
        {"abc", "abc", 0.005f, true},      {"1x", "1", 0.005f, true},
        {"nan", "NaN", 0.005f, false},     {" 2", "2", 0.005f, true},
        {"", "0", 0.005f, false},          {"1e50", "1e50 ", 0.005f, false},
        {"1.0", "1.1", 0.125f, true},      {"1.0", "1.0004", 0.0005f, true},
        {"1.0", "1.0006", 0.0005f, false}, {"-3", "-3.001", 0.005f, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(orv::values_equal(c.a, c.b, c.tolerance), c.equal)
            << c.a << " vs " << c.b << " within " << c.tolerance;
}

// The tolerance map lets attenuation's gap of 0.1 pass under 0.125. gain has no entry, so 1.0 vs
// 1.1 is recorded with the second row's value and logged. Attributes present in only one row are
// neither recorded nor logged.
TEST(DiffModels, ReportsAndRecordsWhatDiffers) {
    tovo_test::log_capture log;
    model first(1);
    first.set("attenuation", "1.0");
    first.set("gain", "1.0");
    first.set("name", "A");
    first.set("only_first", "x");
    model second(1);
    second.set("attenuation", "1.1");
    second.set("gain", "1.1");
    second.set("name", "A");
    second.set("only_second", "y");
    const orv::tolerance_map tolerances{{"attenuation", 0.125f}};
    model diff;
    EXPECT_TRUE(orv::diff_models(first, second, diff, &tolerances));
    EXPECT_EQ(diff.size(), 1u);
    EXPECT_EQ(diff.get_string("gain"), "1.1");
    EXPECT_TRUE(log.contains("] DIFF: gain (1.0, 1.1)\n")) << log.text();
    EXPECT_FALSE(log.contains("attenuation"));
    EXPECT_FALSE(log.contains("only_first"));

    // A row compared with itself reports no difference and leaves the diff empty.
    model no_diff;
    EXPECT_FALSE(orv::diff_models(second, second, no_diff));
    EXPECT_EQ(no_diff.size(), 0u);

    // An attribute missing from the second row still makes diff_models return true, though nothing
    // enters the diff. lacks shares only id and attenuation with first, and attenuation is within
    // tolerance.
    model missing_only;
    model lacks(1);
    lacks.set("attenuation", "1.0");
    EXPECT_TRUE(orv::diff_models(first, lacks, missing_only, &tolerances));
    EXPECT_EQ(missing_only.size(), 0u);
}

// Matching is by exact text, so "10" does not match "1", and the row without zone is skipped;
// matches keep input order, giving ids 1 and 3.
TEST(FilterModels, ExactTextInListOrder) {
    std::vector<model> rows;
    for (const char *zone : {"1", "2", "1", "10"}) {
        model row(static_cast<int>(rows.size()) + 1);
        row.set("zone", zone);
        rows.push_back(row);
    }
    rows.push_back(model(9));
    const auto found = orv::filter_models(rows, "zone", "1");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, 1);
    EXPECT_EQ(found[1].id, 3);
}

// A non-empty device_id alone makes a row associated. Without one, only origin "discovery" writes
// the warning line; "esp" or no origin stays silent.
TEST(IsAssociated, DeviceIdDecidesAndOrphansAreLogged) {
    struct assoc_case {
        const char *device_id; // nullptr: absent
        const char *origin;    // nullptr: absent
        bool associated;
        bool logged;
    };
    const assoc_case cases[] = {
        {"00000001:00000002", nullptr, true, false},
        {"", "esp", false, false},
        {"", "discovery", false, true},
        {nullptr, "discovery", false, true},
        {nullptr, nullptr, false, false},
    };
    for (const auto &c : cases) {
        // A fresh capture per case keeps earlier cases' lines out of the check.
        tovo_test::log_capture log;
        model row(7);
        if (c.device_id)
            row.set("device_id", c.device_id);
        if (c.origin)
            row.set("__origin__", c.origin);
        EXPECT_EQ(orv::is_associated(row), c.associated);
        EXPECT_EQ(log.contains("model id: 7 has origin:discovery but no device-id?"), c.logged)
            << log.text();
    }
}

} // namespace

namespace {

// second lacks every k whose index divides by 3 and holds i+1 where i divides by 5. So only
// indexes divisible by 5 but not by 3 enter the diff: k10 records "11", while k15 is absent.
TEST(DiffModels, LongRowsCompareLikeShortOnes) {
    tovo_test::log_capture log;
    model first(1), second(1);
    for (int i = 0; i < 600; ++i) {
        first.set("k" + std::to_string(i), std::to_string(i));
        if (i % 3 != 0)
            second.set("k" + std::to_string(i), std::to_string(i % 5 == 0 ? i + 1 : i));
    }
    // Setting id to the text it already holds keeps id out of the diff.
    second.set("id", "1");
    model diff;
    EXPECT_TRUE(orv::diff_models(first, second, diff));
    std::size_t expected = 0;
    for (int i = 0; i < 600; ++i)
        expected += i % 3 != 0 && i % 5 == 0;
    EXPECT_EQ(diff.size(), expected);
    EXPECT_EQ(diff.get_string("k10"), "11");
    EXPECT_FALSE(diff.has("k15")); // missing from the second row: no entry
}

// Password values must show as *** in the DIFF line, and the newline in the name must not start a
// new log line. The 1 MiB name must also be cut so the whole log stays under 12 KiB.
TEST(DiffModels, LogsNoPasswordAndNoForgedLine) {
    tovo_test::log_capture log;
    model first(1);
    first.set("password", "old-secret");
    first.set("name", "a\nFAKE LOG LINE");
    model second(1);
    second.set("password", "new-secret");
    second.set("name", std::string(1 << 20, 'n'));
    model diff;
    EXPECT_TRUE(orv::diff_models(first, second, diff));
    const std::string text = log.text();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text.substr(0, 500);
    EXPECT_NE(text.find("DIFF: password (***, ***)"), std::string::npos) << text.substr(0, 500);
    EXPECT_EQ(text.find("\nFAKE"), std::string::npos);
    EXPECT_LT(text.size(), 3u * 4096u);
}

} // namespace
