#pragma once
// The verdict a benchmark prints beside every figure that has a target, in one
// form for all of them: "(target <= 1.5: met)" or "(target <= 1.5: MISSED)".
// A figure that is no number (a ratio over a zero baseline) never meets its
// target, so a broken measurement cannot pass for a good one.
//
// A missed target is a figure like any other: the benchmark still exits 0.
// A measurement that failed (a child died, calls failed, nothing was
// measured) is an error: the benchmark says so and exits 1.
#include <cmath>
#include <cstdio>
#include <string>

namespace tovo_bench {

// How a figure must stand to its limit, as printed: <=, >=, <, >, =.
enum class bound { at_most, at_least, below, above, equal };

struct target {
    bound kind;
    double limit;
    std::string unit = {}; // printed right after the limit, e.g. " ms" or "%"
};

inline bool met(const target &t, double value) {
    if (!std::isfinite(value))
        return false;
    switch (t.kind) {
    case bound::at_most:
        return value <= t.limit;
    case bound::at_least:
        return value >= t.limit;
    case bound::below:
        return value < t.limit;
    case bound::above:
        return value > t.limit;
    case bound::equal:
        return value == t.limit;
    }
    return false;
}

// "(target <= 1.5: met)"
inline std::string verdict(const target &t, double value) {
    static constexpr const char *signs[] = {"<=", ">=", "<", ">", "="};
    char text[96];
    std::snprintf(text, sizeof text, "(target %s %g%s: %s)", signs[static_cast<int>(t.kind)],
                  t.limit, t.unit.c_str(), met(t, value) ? "met" : "MISSED");
    return text;
}

// Says on standard error that a measurement failed and why, once the figures
// printed so far have gone out (so both streams keep their order in one file
// or terminal): "measurement failed: <why>". Answers the benchmark's exit
// code, 1.
inline int measurement_failed(const std::string &why) {
    std::fflush(stdout);
    std::fprintf(stderr, "measurement failed: %s\n", why.c_str());
    return 1;
}

// The verdicts of one run, counted for the closing line.
class verdicts {
public:
    std::string judge(const target &t, double value) {
        (met(t, value) ? met_ : missed_) += 1;
        return verdict(t, value);
    }
    int missed() const { return missed_; }
    // "targets: 3 met, 1 MISSED"
    void print_summary() const {
        std::printf("targets: %d met, %d %s\n", met_, missed_, missed_ ? "MISSED" : "missed");
    }

private:
    int met_ = 0;
    int missed_ = 0;
};

} // namespace tovo_bench
