// The value conversions side by side with a bare loop doing the same parsing,
// arithmetic and printing inline, for each kind of conversion and both
// directions; and the fill of a Mirel device's parameter lists side by side
// with copying the finished lists.
//
//   catalogue_bench [rounds]
//
// Targets: every conversion <= 2x its bare loop; the table fill <= 3x the copy.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/target.h"
#include "catalogue/mirel_param_table.h"
#include "catalogue/value_text.h"

namespace {

using orv::amp::param_conversion;
using clock_type = std::chrono::steady_clock;

// Everything computed is summed and printed, so no loop can be optimised away.
std::uint64_t sink = 0;

// The best of `rounds` timings of `body`, in nanoseconds.
double best_ns(int rounds, const std::function<void()> &body) {
    // The huge starting value means the first round's time always replaces it.
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = clock_type::now();
        body();
        const std::chrono::duration<double, std::nano> elapsed = clock_type::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

// Collects the judgement of every compare; main returns what its finish gives.
tovo_bench::verdicts verdicts;

// Runs ours and the bare loop alternately and prints the ratio of their best
// times, judged against `limit`.
void compare(const char *what, int rounds, double limit, const std::function<void()> &ours,
             const std::function<void()> &bare, std::size_t items) {
    double ours_ns = 1e300;
    double bare_ns = 1e300;
    // Each round times one bare run and then one of ours, so a change in machine load falls on
    // both alike; each side keeps its own best.
    for (int r = 0; r < rounds; ++r) {
        bare_ns = std::min(bare_ns, best_ns(1, bare));
        ours_ns = std::min(ours_ns, best_ns(1, ours));
    }
    // The ratio is ours over bare of the best whole-loop times, so a value of 2.0 means ours took
    // twice as long per item.
    std::printf("%-34s %9.1f ns/item  bare %9.1f ns/item  ratio %s\n", what,
                ours_ns / static_cast<double>(items), bare_ns / static_cast<double>(items),
                verdicts.judge({tovo_bench::bound::at_most, limit}, ours_ns / bare_ns, 2).c_str());
}

std::uint32_t bare_round(float y) {
    float r;
    if (y > -0.5f && y < 0.5f) {
        r = 0.0f;
    } else if (y > 0.0f) {
        r = std::ceil(y);
        if (r - y > 0.5f) {
            r -= 1.0f;
        }
    } else {
        r = std::floor(y);
        if (y - r > 0.5f) {
            r += 1.0f;
        }
    }
    // Going through int64 keeps the float-to-integer conversion defined for values up to 2^32 and
    // for negative ones; the step to uint32 then reduces the value modulo 2^32.
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(r));
}

std::string bare_six_decimals(float value) {
    char buffer[64];
    // "%f" prints six decimals, so 1.5f becomes "1.500000". Even the largest float, at 39 integer
    // digits plus sign and ".000000", fits in 64 bytes.
    std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
    return buffer;
}

} // namespace

int main(int argc, char **argv) {
    // A non-numeric or zero argument gives atoi 0, which is raised to one round; with no argument
    // the count is 15.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    constexpr std::size_t items = 20000;

    // Inputs: model texts and device words spread over each conversion's range.
    std::vector<std::string> integer_texts, float_texts, profile_texts, impedance_texts;
    std::vector<std::uint32_t> words, float_words, profile_words, impedance_words;
    for (std::size_t i = 0; i < items; ++i) {
        // Spreads the integers over -100000 to 99999.
        integer_texts.push_back(std::to_string(static_cast<int>(i * 7919 % 200000) - 100000));
        // Runs from -2000.0 upward in steps of 0.37; to_string writes each with six decimals.
        float_texts.push_back(std::to_string(static_cast<double>(i) * 0.37 - 2000.0));
        profile_texts.push_back(std::to_string(std::array{2, 6, 9, 10, 11, 12}[i % 6]));
        // Runs from 0.25 to 5999.25.
        impedance_texts.push_back(std::to_string(static_cast<double>(i % 6000) + 0.25));
        // Unsigned multiplication wraps modulo 2^32, which scatters the words over the whole
        // 32-bit range.
        words.push_back(static_cast<std::uint32_t>(i * 2654435761u));
        float_words.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(i) * 0.37f));
        profile_words.push_back(static_cast<std::uint32_t>(i % 6));
        // Since i stays below 20000, i * 300 never reaches 6000000; the largest word is 19999 *
        // 300 = 5999700.
        impedance_words.push_back(static_cast<std::uint32_t>(i * 300 % 6000000));
    }
    const param_conversion none{};
    const param_conversion bits{orv::transp_float{}};
    const param_conversion profile{orv::amp::mirel_profile_lookup()};
    const param_conversion impedance{orv::impedance_scale};
    // The bare loops use the same table and scale inline, so both sides compute identical results.
    const auto &pairs = orv::amp::mirel_profile_lookup().pairs;
    const auto scale = orv::impedance_scale;

    std::printf("conversions, %zu items per round, best of %d rounds\n", items, rounds);
    compare(
        "to_raw_value, no conversion", rounds, 2.0,
        [&] {
            for (const auto &t : integer_texts)
                sink += orv::amp::to_raw_value(none, t);
        },
        [&] {
            for (const auto &t : integer_texts)
                sink += static_cast<std::uint32_t>(static_cast<std::int32_t>(std::stoi(t)));
        },
        items);
    compare(
        "to_raw_value, float bits", rounds, 2.0,
        [&] {
            for (const auto &t : float_texts)
                sink += orv::amp::to_raw_value(bits, t);
        },
        [&] {
            for (const auto &t : float_texts)
                sink += std::bit_cast<std::uint32_t>(std::stof(t));
        },
        items);
    compare(
        "to_raw_value, lookup", rounds, 2.0,
        [&] {
            for (const auto &t : profile_texts)
                sink += orv::amp::to_raw_value(profile, t);
        },
        [&] {
            for (const auto &t : profile_texts) {
                // Only the low 16 bits are compared. The linear search takes the first pair whose
                // value matches and adds nothing when none matches.
                const auto value = static_cast<unsigned short>(std::stoi(t) & 0xFFFF);
                for (const auto &[raw, v] : pairs) {
                    if (v == value) {
                        sink += raw;
                        break;
                    }
                }
            }
        },
        items);
    compare(
        "to_raw_value, linear scale", rounds, 2.0,
        [&] {
            for (const auto &t : impedance_texts)
                sink += orv::amp::to_raw_value(impedance, t);
        },
        [&] {
            for (const auto &t : impedance_texts) {
                const float x = std::stof(t);
                // tt is x's position within [to_lo, to_hi], which the next line maps onto
                // [from_lo, from_hi].
                const float tt = (x - scale.to_lo) / (scale.to_hi - scale.to_lo);
                const float y = static_cast<float>(scale.from_hi - scale.from_lo) * tt +
                                static_cast<float>(scale.from_lo);
                // Only a value that is no 32-bit word is refused.
                if (!(y > -0.5f && y < 4294967296.0f))
                    std::abort();
                sink += bare_round(y);
            }
        },
        items);
    compare(
        "from_raw_value, no conversion", rounds, 2.0,
        [&] {
            for (const auto w : words)
                sink += orv::amp::from_raw_value(none, w).size();
        },
        [&] {
            // Reading the word as signed makes words of 2^31 and above print as negative numbers.
            for (const auto w : words)
                sink += std::to_string(static_cast<std::int32_t>(w)).size();
        },
        items);
    compare(
        "from_raw_value, float bits", rounds, 2.0,
        [&] {
            for (const auto w : float_words)
                sink += orv::amp::from_raw_value(bits, w).size();
        },
        [&] {
            for (const auto w : float_words)
                sink += bare_six_decimals(std::bit_cast<float>(w)).size();
        },
        items);
    compare(
        "from_raw_value, lookup", rounds, 2.0,
        [&] {
            for (const auto w : profile_words)
                sink += orv::amp::from_raw_value(profile, w).size();
        },
        [&] {
            for (const auto w : profile_words) {
                for (const auto &[raw, v] : pairs) {
                    if (raw == w) {
                        sink += std::to_string(v).size();
                        break;
                    }
                }
            }
        },
        items);
    compare(
        "from_raw_value, linear scale", rounds, 2.0,
        [&] {
            for (const auto w : impedance_words)
                sink += orv::amp::from_raw_value(impedance, w).size();
        },
        [&] {
            for (const auto w : impedance_words) {
                const float t = static_cast<float>(w - scale.from_lo) /
                                static_cast<float>(scale.from_hi - scale.from_lo);
                sink += bare_six_decimals((scale.to_hi - scale.to_lo) * t + scale.to_lo).size();
            }
        },
        items);

    // The table: a device's build fills empty lists; the baseline copies the
    // finished lists into empty ones.
    constexpr int tables = 200;
    // Filled once outside the timing so that the baseline only copies them.
    std::vector<orv::amp::param_descriptor> finished_all, finished_live;
    orv::amp::append_mirel_param_rows(finished_all, finished_live);
    std::printf("\nMirel parameter table, %d fills per round (%zu + %zu rows), best of %d rounds\n",
                tables, finished_all.size(), finished_live.size(), rounds);
    compare(
        "append_mirel_param_rows", rounds, 3.0,
        [&] {
            for (int i = 0; i < tables; ++i) {
                // Fresh empty lists on every iteration make each fill pay for its own allocations,
                // just as the copies do.
                std::vector<orv::amp::param_descriptor> all, live;
                orv::amp::append_mirel_param_rows(all, live);
                sink += all.size() + live.size();
            }
        },
        [&] {
            for (int i = 0; i < tables; ++i) {
                std::vector<orv::amp::param_descriptor> all = finished_all;
                std::vector<orv::amp::param_descriptor> live = finished_live;
                sink += all.size() + live.size();
            }
        },
        tables);
    // Printing the sum makes every loop's result observable.
    std::printf("\n(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return verdicts.finish();
}
