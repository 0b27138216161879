/*
 * Keeps one process-wide record of amplifiers that are not asked, each with its latest reason,
 * behind one mutex. `note` adds or updates an entry, while `asked` and `keep_only` remove entries.
 * `report` logs one summary line once the set has stopped changing.
 */
#include "operations/unasked_amplifiers.h"

#include "common/logger.h"

namespace orv {

unasked_amplifiers &unasked_amplifiers::process() {
    static unasked_amplifiers amplifiers;
    return amplifiers;
}

void unasked_amplifiers::note(const std::string &amplifier, const std::string &why,
                              clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Only an amplifier that is new to the set restarts the settling wait. A new reason for one
    // already held replaces its text but keeps the wait running.
    auto [entry, added] = why_.try_emplace(amplifier, why);
    if (added)
        last_change_ = now;
    else
        entry->second = why;
}

void unasked_amplifiers::asked(const std::string &amplifier, clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (why_.erase(amplifier) != 0)
        last_change_ = now;
}

void unasked_amplifiers::keep_only(const std::set<std::string> &bound, clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (std::erase_if(why_, [&](const auto &entry) { return !bound.contains(entry.first); }) != 0)
        last_change_ = now;
}

void unasked_amplifiers::report(clock::time_point now) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        // Logs only when the count differs from the last report and no amplifier came or went for
        // kSettled. For example, three noted and then one asked gives 2, logged once settled.
        if (why_.size() == reported_ || now - last_change_ < kSettled)
            return;
        if (why_.empty()) {
            line = "Amplifiers not asked: none now; the " + std::to_string(reported_) +
                   " not asked before are asked again";
        } else {
            // A sorted set gives each distinct reason once, however many amplifiers share it.
            std::set<std::string> reasons;
            for (const auto &[amplifier, why] : why_)
                reasons.insert(why);
            std::string why_text;
            for (const std::string &why : reasons)
                why_text += (why_text.empty() ? "" : "; ") + why;
            line = "Amplifiers not asked: " + std::to_string(why_.size()) + " (" + why_text +
                   "); they show offline with that reason, not as silent amplifiers, until "
                   "they can be asked";
        }
        reported_ = why_.size();
    }
    // The line is logged after the lock is released.
    log_message(line);
}

std::size_t unasked_amplifiers::count() const {
    std::lock_guard lock(mutex_);
    return why_.size();
}

} // namespace orv
