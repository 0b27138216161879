#include "backend/service/typed_login_store.h"

namespace orv {

namespace {

// A job whose request was never run again (its row erased meanwhile) is
// forgotten this long after its time ran out.
constexpr std::chrono::minutes kForgottenJobAge{1};

} // namespace

typed_login_store::ticket typed_login_store::hold(const std::string &server,
                                                  const std::string &name, credentials login) {
    std::lock_guard lock(mutex_);
    const ticket number = next_ticket_++;
    auto [entry, inserted] = held_.try_emplace({server, name}, held_login{number, login});
    if (!inserted) {
        outcomes_[entry->second.number] = verdict::withdrawn;
        entry->second = held_login{number, std::move(login)};
    }
    outcomes_[number] = verdict::awaited;
    return number;
}

std::optional<typed_login_store::credentials>
typed_login_store::held(const std::string &server, const std::string &name) const {
    std::lock_guard lock(mutex_);
    const auto found = held_.find({server, name});
    if (found == held_.end())
        return std::nullopt;
    return found->second.login;
}

std::vector<std::string> typed_login_store::servers_holding(const std::string &name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> servers;
    for (const auto &[key, login] : held_)
        if (key.second == name)
            servers.push_back(key.first);
    return servers;
}

bool typed_login_store::settle(const std::string &server, const std::string &name,
                               const credentials &login, verdict outcome) {
    std::lock_guard lock(mutex_);
    const auto found = held_.find({server, name});
    if (found == held_.end() || !(found->second.login == login))
        return false;
    outcomes_[found->second.number] = outcome;
    held_.erase(found);
    return true;
}

typed_login_store::verdict typed_login_store::outcome(ticket login) const {
    std::lock_guard lock(mutex_);
    const auto found = outcomes_.find(login);
    return found == outcomes_.end() ? verdict::withdrawn : found->second;
}

void typed_login_store::withdraw(ticket login) {
    std::lock_guard lock(mutex_);
    withdraw_locked(login);
}

void typed_login_store::withdraw_locked(ticket login) {
    for (auto entry = held_.begin(); entry != held_.end(); ++entry)
        if (entry->second.number == login) {
            held_.erase(entry);
            outcomes_[login] = verdict::withdrawn;
            return;
        }
}

void typed_login_store::add_job(int request_id, job waiting) {
    std::lock_guard lock(mutex_);
    const auto now = clock::now();
    for (auto entry = jobs_.begin(); entry != jobs_.end();) {
        if (now - entry->second.deadline < kForgottenJobAge) {
            ++entry;
            continue;
        }
        end_job_locked(entry->second);
        entry = jobs_.erase(entry);
    }
    if (const auto earlier = jobs_.find(request_id); earlier != jobs_.end()) {
        end_job_locked(earlier->second);
        jobs_.erase(earlier);
    }
    jobs_.emplace(request_id, std::move(waiting));
}

std::optional<typed_login_store::job> typed_login_store::find_job(int request_id) const {
    std::lock_guard lock(mutex_);
    const auto found = jobs_.find(request_id);
    if (found == jobs_.end())
        return std::nullopt;
    return found->second;
}

void typed_login_store::end_job(int request_id) {
    std::lock_guard lock(mutex_);
    const auto found = jobs_.find(request_id);
    if (found == jobs_.end())
        return;
    end_job_locked(found->second);
    jobs_.erase(found);
}

void typed_login_store::end_job_locked(const job &ended) {
    for (const ticket login : ended.logins) {
        withdraw_locked(login);
        outcomes_.erase(login);
    }
}

} // namespace orv
