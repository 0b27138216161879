/*
 * Shares one state per server address across the process through a registry of weak pointers, and
 * records, under each state's own mutex, when exchanges were asked, answered and left unanswered.
 * A caller takes a turn from begin_exchange, reports answered or unanswered with the time it
 * asked, then lets the turn go, whose destructor gives back the count.
 */
#include "devices/tesira_server_state.h"

#include <algorithm>
#include <map>

namespace orv {

namespace {

struct known_states {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<tesira_server_state>> states;
};

known_states &known() {
    static known_states states;
    return states;
}

} // namespace

std::shared_ptr<tesira_server_state> tesira_server_state::of(const std::string &address) {
    known_states &k = known();
    std::lock_guard lock(k.mutex);
    auto &states = k.states;
    // Expired entries are dropped on every lookup, so addresses no client holds any more do not
    // pile up.
    std::erase_if(states, [](const auto &entry) { return entry.second.expired(); });
    std::weak_ptr<tesira_server_state> &entry = states[address];
    std::shared_ptr<tesira_server_state> state = entry.lock();
    if (!state) {
        state = std::make_shared<tesira_server_state>();
        entry = state;
    }
    return state;
}

bool tesira_server_state::counts_silent(const std::string &address) {
    std::shared_ptr<tesira_server_state> state;
    {
        known_states &k = known();
        std::lock_guard lock(k.mutex);
        const auto found = k.states.find(address);
        if (found != k.states.end())
            state = found->second.lock();
    }
    return state && state->silent();
}

bool tesira_server_state::silent() const {
    std::lock_guard lock(mutex_);
    return silent_locked();
}

tesira_server_state::turn::~turn() {
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex_);
    --state_->under_way_;
}

std::optional<tesira_server_state::turn> tesira_server_state::begin_exchange() {
    std::lock_guard lock(mutex_);
    // Example: the last exchange ended unanswered at 0 s. At 4 s every exchange is refused; at 10
    // s one is let through if none is under way.
    if (silent_locked() && (under_way_ > 0 || clock::now() - last_unanswered_ < kProbeSpacing))
        return std::nullopt;
    ++under_way_;
    return turn(this);
}

void tesira_server_state::answered(clock::time_point asked) {
    std::lock_guard lock(mutex_);
    last_answered_ = std::max(last_answered_, asked);
    last_heard_ = clock::now();
}

void tesira_server_state::unanswered(clock::time_point asked) {
    std::lock_guard lock(mutex_);
    const auto now = clock::now();
    last_unanswered_ = now;
    if (silent_locked())
        return;
    // Example: the latest answered exchange was asked at 5 s and one asked at 8 s goes unanswered,
    // so silence began at 8 s.
    if (last_answered_ < asked)
        silence_began_ = asked;
    else if (now - last_heard_ >= (now - asked) / 2)
        // Quiet for most of this exchange's wait: silent since its last
        // answer, which whatever is asked from now on must outdo.
        silence_began_ = last_heard_;
}

bool tesira_server_state::went_silent_after(clock::time_point time) const {
    std::lock_guard lock(mutex_);
    return silence_began_ && *silence_began_ > time;
}

bool tesira_server_state::silent_locked() const {
    return silence_began_ && last_answered_ < *silence_began_;
}

} // namespace orv
