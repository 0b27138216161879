#include "devices/tesira_server_state.h"

#include <algorithm>
#include <map>

namespace orv {

std::shared_ptr<tesira_server_state> tesira_server_state::of(const std::string &address) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<tesira_server_state>> states;
    std::lock_guard lock(mutex);
    std::erase_if(states, [](const auto &entry) { return entry.second.expired(); });
    std::weak_ptr<tesira_server_state> &entry = states[address];
    std::shared_ptr<tesira_server_state> state = entry.lock();
    if (!state) {
        state = std::make_shared<tesira_server_state>();
        entry = state;
    }
    return state;
}

tesira_server_state::turn::~turn() {
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex_);
    --state_->under_way_;
}

std::optional<tesira_server_state::turn> tesira_server_state::begin_exchange() {
    std::lock_guard lock(mutex_);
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
