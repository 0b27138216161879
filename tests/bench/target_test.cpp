#include "bench/support/target.h"

#include <gtest/gtest.h>

#include <limits>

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

TEST(BenchTarget, VerdictsCountWhatWasMissed) {
    tovo_bench::verdicts run;
    EXPECT_EQ(run.judge({bound::at_most, 2}, 1), "(target <= 2: met)");
    EXPECT_EQ(run.missed(), 0);
    EXPECT_EQ(run.judge({bound::at_most, 2}, 3), "(target <= 2: MISSED)");
    EXPECT_EQ(run.missed(), 1);
}

} // namespace
