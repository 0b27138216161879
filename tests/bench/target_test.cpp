#include "bench/support/target.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tovo_bench::bound;
using tovo_bench::target;

TEST(BenchTarget, EachBoundJudgesItsLimitAsPrinted) {
    struct judge_case {
        target t;
        double value;
        bool met;
    };
    const judge_case cases[] = {
        {{bound::at_most, 1.5}, 1.5, true},   {{bound::at_most, 1.5}, 1.51, false},
        {{bound::at_least, 50}, 50, true},    {{bound::at_least, 50}, 49.9, false},
        {{bound::below, 50}, 49.9, true},     {{bound::below, 50}, 50, false},
        {{bound::above, 0.5}, 0.51, true},    {{bound::above, 0.5}, 0.5, false},
        {{bound::equal, 200}, 200, true},     {{bound::equal, 200}, 199, false},
        {{bound::at_least, 0.25}, 0.3, true}, {{bound::at_most, 2}, -1, true},
    };
    for (const judge_case &c : cases)
        EXPECT_EQ(tovo_bench::met(c.t, c.value), c.met)
            << tovo_bench::verdict(c.t, c.value) << " for " << c.value;
}

// A ratio over a baseline that measured nothing is infinite or not a number;
// it must not pass for a figure that met its target.
TEST(BenchTarget, AFigureThatIsNoNumberMissesEveryTarget) {
    const double broken[] = {std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (const bound kind :
         {bound::at_most, bound::at_least, bound::below, bound::above, bound::equal})
        for (const double value : broken)
            EXPECT_FALSE(tovo_bench::met({kind, 1}, value))
                << tovo_bench::verdict({kind, 1}, value);
}

TEST(BenchTarget, VerdictHasOneFormWithLimitAndUnit) {
    EXPECT_EQ(tovo_bench::verdict({bound::at_most, 1.5}, 1.2), "(target <= 1.5: met)");
    EXPECT_EQ(tovo_bench::verdict({bound::at_least, 50}, 12), "(target >= 50: MISSED)");
    EXPECT_EQ(tovo_bench::verdict({bound::below, 50, " ms"}, 51), "(target < 50 ms: MISSED)");
    EXPECT_EQ(tovo_bench::verdict({bound::below, 5, "%"}, 0.4), "(target < 5%: met)");
    EXPECT_EQ(tovo_bench::verdict({bound::equal, 200}, 200), "(target = 200: met)");
    EXPECT_EQ(tovo_bench::verdict({bound::above, 0.5}, 0.4), "(target > 0.5: MISSED)");
}

// The verdict is judged on the figure as it is printed beside it (with the
// target's unit), so that "1.30 (target <= 1.3: MISSED)" cannot be printed,
// nor "5.00% (target < 5%: met)".
TEST(BenchTarget, JudgeShowsTheFigureAndJudgesItAsShown) {
    struct shown_case {
        target t;
        double value;
        int decimals;
        const char *text;
    };
    const shown_case cases[] = {
        {{bound::at_most, 1.3}, 1.3049, 2, "1.30 (target <= 1.3: met)"},
        {{bound::at_most, 1.3}, 1.306, 2, "1.31 (target <= 1.3: MISSED)"},
        {{bound::at_most, 1.5}, 1.5, 2, "1.50 (target <= 1.5: met)"},
        {{bound::at_least, 0.5}, 0.4951, 2, "0.50 (target >= 0.5: met)"},
        {{bound::at_least, 0.5}, 0.494, 2, "0.49 (target >= 0.5: MISSED)"},
        {{bound::below, 2, " ms"}, 1.9996, 3, "2.000 ms (target < 2 ms: MISSED)"},
        {{bound::below, 2, " ms"}, 1.9994, 3, "1.999 ms (target < 2 ms: met)"},
        {{bound::below, 5, "%"}, 4.996, 2, "5.00% (target < 5%: MISSED)"},
        {{bound::above, 0.5}, 0.5004, 2, "0.50 (target > 0.5: MISSED)"},
        {{bound::equal, 200}, 200, 0, "200 (target = 200: met)"},
        {{bound::equal, 200}, 199, 0, "199 (target = 200: MISSED)"},
    };
    for (const shown_case &c : cases) {
        tovo_bench::verdicts run;
        EXPECT_EQ(run.judge(c.t, c.value, c.decimals), c.text) << c.value;
    }
    // A figure far longer than any small buffer is shown whole.
    tovo_bench::verdicts run;
    const std::string huge = run.judge({bound::at_most, 2000, " ms"}, 1e300, 0);
    EXPECT_EQ(huge.find(" "), 301u) << huge;
    EXPECT_TRUE(huge.ends_with(" (target <= 2000 ms: MISSED)")) << huge;
}

// A ratio of nothing to nothing prints as "-nan" with printf; it is shown as
// what it is, and it never meets its target.
TEST(BenchTarget, AFigureThatIsNoNumberIsShownAsNone) {
    const double zero = 0;
    for (const double value : {zero / zero, -(zero / zero), 1 / zero, -1 / zero}) {
        tovo_bench::verdicts run;
        EXPECT_EQ(run.judge({bound::at_most, 1.5}, value, 2), "no figure (target <= 1.5: MISSED)");
        EXPECT_EQ(run.judge({bound::below, 5, " ms"}, value, 0),
                  "no figure (target < 5 ms: MISSED)");
    }
}

TEST(BenchTarget, VerdictsCountWhatWasMissed) {
    tovo_bench::verdicts run;
    EXPECT_EQ(run.judge({bound::at_most, 2}, 1, 1), "1.0 (target <= 2: met)");
    EXPECT_EQ(run.missed(), 0);
    EXPECT_EQ(run.judge({bound::at_most, 2}, 3, 1), "3.0 (target <= 2: MISSED)");
    EXPECT_EQ(run.missed(), 1);
}

// The closing line, and the exit code: a missed target is a figure like any
// other (0); a figure that is no number means nothing was measured (1).
TEST(BenchTarget, FinishFailsTheRunWhenAFigureWasNoNumber) {
    struct finish_case {
        std::vector<double> figures; // each judged against <= 2
        const char *closing;
        int exit_code;
        const char *error;
    };
    const double zero = 0;
    const finish_case cases[] = {
        {{1, 3}, "targets: 1 met, 1 MISSED\n", 0, ""},
        {{1}, "targets: 1 met, 0 missed\n", 0, ""},
        {{1, zero / zero, 1 / zero},
         "targets: 1 met, 2 MISSED\n",
         1,
         "measurement failed: 2 of the figures judged were no number (nothing measured)\n"},
    };
    for (const finish_case &c : cases) {
        tovo_bench::verdicts run;
        for (const double figure : c.figures)
            run.judge({bound::at_most, 2}, figure, 2);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int exit_code = run.finish();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.closing);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
        EXPECT_EQ(exit_code, c.exit_code);
    }
}

// A benchmark's body that lets an exception out (a file that could not be
// written, a peer that went away) ends as a failed measurement with its
// cause, not as an abort.
TEST(BenchTarget, AnEscapedExceptionIsAFailedMeasurement) {
    testing::internal::CaptureStderr();
    const int exit_code = tovo_bench::run_guarded(
        []() -> int { throw std::runtime_error("copy: No space left on device"); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "measurement failed: copy: No space left on device\n");
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(tovo_bench::run_guarded([] { return 0; }), 0);
}

} // namespace
