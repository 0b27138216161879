#pragma once
// Every figure a benchmark judges against a target is printed with its
// verdict in one form for all of them: "1.30 (target <= 1.5: met)" or
// "2.013 ms (target < 2 ms: MISSED)". The verdict is judged on the figure as
// printed, so that "1.30 (target <= 1.3: MISSED)" cannot be printed. A
// figure that is no number (a ratio over a zero baseline) is printed "no
// figure" and never meets its target, so a broken measurement cannot pass
// for a good one.
//
// A missed target is a figure like any other: the benchmark still exits 0.
// A measurement that failed (a child died, calls failed, nothing was
// measured, a judged figure that is no number) is an error: the benchmark
// says so and exits 1.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace tovo_bench {

// How a figure must stand to its limit, as printed: <=, >=, <, >, =.
enum class bound { at_most, at_least, below, above, equal };

struct target {
    bound kind;
    double limit;
    std::string unit = {}; // printed right after the figure and the limit, e.g. " ms" or "%"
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

// A figure as printed with `decimals` decimals ("1.30"); one that is no
// number (a ratio of nothing to nothing) is "no figure".
inline std::string figure_text(double value, int decimals) {
    if (!std::isfinite(value))
        return "no figure";
    std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, "%.*f", decimals, value)),
                     '\0');
    std::snprintf(text.data(), text.size() + 1, "%.*f", decimals, value);
    return text;
}

// Runs a benchmark's body and answers its exit code. An exception it lets
// out (a file that could not be written, a peer that went away) is a failed
// measurement with its cause, not an abort.
template <typename Body> int run_guarded(Body body) {
    try {
        return body();
    } catch (const std::exception &e) {
        return measurement_failed(e.what());
    }
}

// The verdicts of one run, counted for the closing line.
class verdicts {
public:
    // The figure with `decimals` decimals and the target's unit, then its
    // verdict, judged on the figure as printed, so that the two never
    // disagree: "1.30 (target <= 1.3: met)", "2.000 ms (target < 2 ms: MISSED)".
    std::string judge(const target &t, double value, int decimals) {
        const std::string shown = figure_text(value, decimals);
        const double as_shown = std::isfinite(value) ? std::strtod(shown.c_str(), nullptr) : value;
        no_number_ += std::isfinite(value) ? 0 : 1;
        (met(t, as_shown) ? met_ : missed_) += 1;
        return shown + (std::isfinite(value) ? t.unit : "") + " " + verdict(t, as_shown);
    }
    int missed() const { return missed_; }

    // Prints the closing line, "targets: 3 met, 1 MISSED", and answers the
    // benchmark's exit code: 0, or 1 when a figure judged was no number (a
    // ratio over a baseline that measured nothing), said on standard error.
    [[nodiscard]] int finish() const {
        std::printf("targets: %d met, %d %s\n", met_, missed_, missed_ ? "MISSED" : "missed");
        if (no_number_)
            return measurement_failed(std::to_string(no_number_) +
                                      " of the figures judged were no number (nothing measured)");
        return 0;
    }

private:
    int met_ = 0;
    int missed_ = 0;
    int no_number_ = 0;
};

} // namespace tovo_bench
