#pragma once
// The amplifiers the backend could not ask (no descriptor for their sockets:
// this computer's limit, not theirs). Each shows offline with the reason on
// its rows; the log says how many and why once the number has settled, not
// once per amplifier: a site past the limit has hundreds of them, and lines
// that each call an amplifier silent would send the installer looking for
// dead amplifiers.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace orv {

class unasked_amplifiers {
public:
    using clock = std::chrono::steady_clock;

    // A change of the number is logged once no amplifier has joined or left
    // for this long: a monitoring round finds them over a second or two.
    static constexpr std::chrono::seconds kSettled{3};

    // The amplifiers of the process.
    static unasked_amplifiers &process();

    // `amplifier` (its device id) was not asked, for `why`.
    void note(const std::string &amplifier, const std::string &why, clock::time_point now);
    // `amplifier` was asked (whatever it answered).
    void asked(const std::string &amplifier, clock::time_point now);
    // Forgets the amplifiers that are no longer among `bound` (their frames
    // were removed or rebound): nobody will ask them again.
    void keep_only(const std::set<std::string> &bound, clock::time_point now);
    // Logs how many are not asked, and why, when that changed and has
    // settled; called at every monitoring round.
    void report(clock::time_point now);

    std::size_t count() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> why_; // device id -> reason
    std::size_t reported_ = 0;
    clock::time_point last_change_{};
};

} // namespace orv
