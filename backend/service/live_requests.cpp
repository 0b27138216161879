#include "backend/service/live_requests.h"

namespace orv {

live_requests::claim_result live_requests::claim(int id, std::uint64_t loads, bool runs) {
    std::lock_guard lock(mutex_);
    entry &found = entries_[id];
    if (found.runs > 0)
        return claim_result::held;
    // An entry without runs is a registered job's whose row has gone since.
    found = entry{loads, runs ? 1 : 0};
    if (id <= last_claimed_)
        came_round_ = true;
    last_claimed_ = id;
    return came_round_ ? claim_result::free_again : claim_result::free;
}

void live_requests::begin_run(int id, std::uint64_t loads) {
    std::lock_guard lock(mutex_);
    ++entries_.try_emplace(id, entry{loads, 0}).first->second.runs;
}

bool live_requests::begin_first_run(int id, std::uint64_t loads) {
    std::lock_guard lock(mutex_);
    entry &found = entries_[id];
    if (found.runs > 0)
        return false;
    found = entry{loads, 1};
    return true;
}

void live_requests::end_run(int id) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end())
        return;
    if (--found->second.runs <= 0)
        entries_.erase(found);
}

std::optional<std::uint64_t> live_requests::loads_when_made(int id) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end())
        return std::nullopt;
    return found->second.loads;
}

} // namespace orv
