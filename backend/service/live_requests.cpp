/*
 * Keeps a mutex-guarded map from each request id to the load count when it was made and its number
 * of runs. claim, begin_run and begin_first_run create or update entries. end_run drops an entry
 * once its runs reach zero and keeps up to max_spare freed nodes, which entry_of reuses instead of
 * allocating.
 */
#include "backend/service/live_requests.h"

namespace orv {

live_requests::claim_result live_requests::claim(int id, std::uint64_t loads, bool runs) {
    std::lock_guard lock(mutex_);
    entry &found = entry_of(id);
    if (found.runs > 0)
        return claim_result::held;
    // An entry without runs is a registered job's whose row has gone since.
    found = entry{loads, runs ? 1 : 0};
    // A claimed id no greater than the last one means the numbering has wrapped; from then on
    // every free claim answers free_again.
    if (id <= last_claimed_)
        came_round_ = true;
    last_claimed_ = id;
    return came_round_ ? claim_result::free_again : claim_result::free;
}

live_requests::entry &live_requests::entry_of(int id) {
    const auto found = entries_.find(id);
    if (found != entries_.end())
        return found->second;
    if (spare_.empty())
        return entries_[id];
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = id;
    node.mapped() = entry{};
    return entries_.insert(std::move(node)).position->second;
}

void live_requests::begin_run(int id, std::uint64_t loads) {
    std::lock_guard lock(mutex_);
    // try_emplace keeps the loads of an existing entry and only adds a run; a new entry starts
    // with the given loads.
    ++entries_.try_emplace(id, entry{loads, 0}).first->second.runs;
}

bool live_requests::begin_first_run(int id, std::uint64_t loads) {
    std::lock_guard lock(mutex_);
    entry &found = entry_of(id);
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
    if (--found->second.runs > 0)
        return;
    if (spare_.size() < max_spare)
        spare_.push_back(entries_.extract(found));
    else
        entries_.erase(found);
}

bool live_requests::runs(int id) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    return found != entries_.end() && found->second.runs > 0;
}

std::optional<std::uint64_t> live_requests::loads_when_made(int id) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end())
        return std::nullopt;
    return found->second.loads;
}

} // namespace orv
