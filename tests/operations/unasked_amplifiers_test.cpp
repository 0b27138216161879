// The count of the amplifiers the backend could not ask: said once it has
// settled, with why, and once more when it changes or they are all asked
// again; never once per amplifier or per round.
#include "operations/unasked_amplifiers.h"
#include "tests/model/log_capture.h"
#include "tests/support/occurrences.h"

#include <gtest/gtest.h>

#include <string>

namespace tovo_test {
namespace {

using namespace std::chrono_literals;
using orv::unasked_amplifiers;

constexpr const char *why = "not connected: this computer's open-file limit (99)";

TEST(UnaskedAmplifiers, TheCountIsSaidOnceSettledAndAgainWhenItChanges) {
    log_capture log;
    unasked_amplifiers amplifiers;
    const auto start = unasked_amplifiers::clock::now();
    for (const char *amplifier : {"A1_1", "A1_2", "A1_3"})
        amplifiers.note(amplifier, why, start);
    // Rounds while they are still being found say nothing yet.
    amplifiers.report(start + 1s);
    EXPECT_EQ(occurrences(log.text(), "Amplifiers not asked"), 0u);

    // Settled: one line with how many and why, then nothing more while it
    // stays so, however often they are found again.
    for (int round = 3; round < 30; ++round) {
        amplifiers.note("A1_2", why, start + std::chrono::seconds(round));
        amplifiers.report(start + std::chrono::seconds(round));
    }
    EXPECT_EQ(occurrences(log.text(), "Amplifiers not asked: 3 (" + std::string(why) + ")"), 1u)
        << log.text();
    EXPECT_EQ(occurrences(log.text(), "Amplifiers not asked"), 1u) << log.text();

    // Asked again, one of them and then all: a line each once settled.
    amplifiers.asked("A1_1", start + 30s);
    amplifiers.report(start + 40s);
    EXPECT_EQ(occurrences(log.text(), "Amplifiers not asked: 2 ("), 1u) << log.text();
    amplifiers.asked("A1_2", start + 41s);
    amplifiers.asked("A1_3", start + 41s);
    amplifiers.asked("A9_9", start + 41s); // never unasked: changes nothing
    amplifiers.report(start + 50s);
    amplifiers.report(start + 51s);
    EXPECT_EQ(occurrences(log.text(), "Amplifiers not asked: none now"), 1u) << log.text();
    EXPECT_EQ(amplifiers.count(), 0u);
}

// Amplifiers whose frames were removed or rebound are never asked again:
// they leave the count, which can then come back to none.
TEST(UnaskedAmplifiers, AmplifiersTheProjectNoLongerBindsLeaveTheCount) {
    log_capture log;
    unasked_amplifiers amplifiers;
    const auto start = unasked_amplifiers::clock::now();
    amplifiers.note("A1_1", why, start);
    amplifiers.note("A1_2", why, start);
    amplifiers.report(start + 5s);
    amplifiers.keep_only({"A1_2", "B7_7"}, start + 6s);
    EXPECT_EQ(amplifiers.count(), 1u);
    amplifiers.report(start + 10s);
    EXPECT_EQ(occurrences(log.text(), "Amplifiers not asked: 1 ("), 1u) << log.text();
    amplifiers.keep_only({}, start + 11s);
    amplifiers.report(start + 15s);
    EXPECT_EQ(occurrences(log.text(), "Amplifiers not asked: none now"), 1u) << log.text();
}

TEST(UnaskedAmplifiers, AmplifiersNeverNotAskedAreNeverSaid) {
    log_capture log;
    unasked_amplifiers amplifiers;
    const auto start = unasked_amplifiers::clock::now();
    amplifiers.asked("A1_1", start);
    amplifiers.report(start + 10s);
    EXPECT_EQ(occurrences(log.text(), "Amplifiers not asked"), 0u);
}

} // namespace
} // namespace tovo_test
