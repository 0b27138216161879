/*
 * Logins typed for a server sit in held_, keyed by (server, login name), each under a ticket from
 * a rising counter. A held login that a dialogue already sent moves to in_flight_ when replaced,
 * so that dialogue's verdict can still land on it. outcomes_ maps each issued ticket to its
 * verdict, so a job can ask by ticket after the login has left held_ and in_flight_. Jobs in jobs_
 * list their tickets: ending a job withdraws those still waiting and erases their outcomes. Each
 * public method holds mutex_ for its whole step, and the _locked helpers expect the caller to hold
 * it.
 */
#include "backend/service/typed_login_store.h"

#include <algorithm>

namespace orv {

namespace {

// A job whose request was never run again (its row erased meanwhile) is
// forgotten this long after its time ran out.
constexpr std::chrono::minutes kForgottenJobAge{1};

} // namespace

typed_login_store::ticket typed_login_store::hold(const std::string &server,
                                                  const std::string &name, credentials login,
                                                  int job) {
    std::lock_guard lock(mutex_);
    const ticket number = next_ticket_++;
    held_login fresh{number, std::move(login), job, false};
    // try_emplace leaves an existing entry untouched, so the older login is still there to be
    // recorded before it is overwritten.
    auto [entry, inserted] = held_.try_emplace({server, name}, fresh);
    if (!inserted) {
        // A sent login keeps the time it was replaced, so outcome() can expire it after
        // in_flight_wait; an unsent one cannot be answered by any dialogue, so it is withdrawn at
        // once.
        if (entry->second.sent)
            in_flight_.push_back({server, name, entry->second, clock::now()});
        else
            outcomes_[entry->second.number] = verdict::withdrawn;
        entry->second = std::move(fresh);
    }
    // The counter starts at 1, so the first hold answers ticket 1, awaited.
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

void typed_login_store::note_sent(const std::string &server, const std::string &name,
                                  const credentials &login) {
    std::lock_guard lock(mutex_);
    const auto found = held_.find({server, name});
    // Only the held login with equal credentials is marked; an older or unknown one is ignored.
    if (found != held_.end() && found->second.login == login)
        found->second.sent = true;
}

bool typed_login_store::was_sent(ticket login) const {
    std::lock_guard lock(mutex_);
    // held_ is keyed by server and name, not by ticket, so each lookup by ticket scans; every
    // in_flight_ entry was sent, which is how it got there.
    for (const auto &[key, entry] : held_)
        if (entry.number == login)
            return entry.sent;
    for (const in_flight_login &entry : in_flight_)
        if (entry.login.number == login)
            return true;
    // False also for a ticket already settled, withdrawn or never issued.
    return false;
}

std::vector<std::string> typed_login_store::servers_holding(const std::string &name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> servers;
    for (const auto &[key, login] : held_)
        if (key.second == name)
            servers.push_back(key.first);
    return servers;
}

typed_login_store::settled typed_login_store::settle(const std::string &server,
                                                     const std::string &name,
                                                     const credentials &login, verdict outcome) {
    std::lock_guard lock(mutex_);
    const auto found = held_.find({server, name});
    // The held login is checked first, so it wins over an in-flight one with the same credentials;
    // only the first match settles.
    if (found != held_.end() && found->second.login == login) {
        outcomes_[found->second.number] = outcome;
        held_.erase(found);
        return settled::held;
    }
    for (auto entry = in_flight_.begin(); entry != in_flight_.end(); ++entry)
        if (entry->server == server && entry->name == name && entry->login.login == login) {
            outcomes_[entry->login.number] = outcome;
            in_flight_.erase(entry);
            return settled::in_flight;
        }
    return settled::none;
}

typed_login_store::verdict typed_login_store::outcome(ticket login) {
    std::lock_guard lock(mutex_);
    const auto found = outcomes_.find(login);
    // A missing ticket, such as one whose job ended and erased its outcome, reads as withdrawn.
    if (found == outcomes_.end())
        return verdict::withdrawn;
    if (found->second != verdict::awaited)
        return found->second;
    const auto now = clock::now();
    // Expiry is checked only here: a login replaced 36 s ago is erased and becomes withdrawn,
    // while at 30 s it stays awaited. A held login never expires this way.
    for (auto entry = in_flight_.begin(); entry != in_flight_.end(); ++entry)
        if (entry->login.number == login && now - entry->replaced > in_flight_wait) {
            in_flight_.erase(entry);
            found->second = verdict::withdrawn;
            break;
        }
    return found->second;
}

void typed_login_store::withdraw(ticket login) {
    std::lock_guard lock(mutex_);
    withdraw_locked(login);
}

void typed_login_store::withdraw_locked(ticket login) {
    // A ticket found in neither place leaves outcomes_ as it is.
    for (auto entry = held_.begin(); entry != held_.end(); ++entry)
        if (entry->second.number == login) {
            held_.erase(entry);
            outcomes_[login] = verdict::withdrawn;
            return;
        }
    for (auto entry = in_flight_.begin(); entry != in_flight_.end(); ++entry)
        if (entry->login.number == login) {
            in_flight_.erase(entry);
            outcomes_[login] = verdict::withdrawn;
            return;
        }
}

std::vector<typed_login_store::holding> typed_login_store::holdings() const {
    std::lock_guard lock(mutex_);
    std::vector<holding> all;
    for (const auto &[key, entry] : held_)
        all.push_back({entry.number, key.first, key.second, entry.job});
    for (const in_flight_login &entry : in_flight_)
        all.push_back({entry.login.number, entry.server, entry.name, entry.login.job});
    return all;
}

bool typed_login_store::note_tried_alone(int request_id, ticket login) {
    std::lock_guard lock(mutex_);
    const auto found = jobs_.find(request_id);
    if (found == jobs_.end())
        return false;
    std::vector<ticket> &tried = found->second.tried_alone;
    // A second try of the same ticket answers false, so each login gets one lone dialogue per job.
    if (std::find(tried.begin(), tried.end(), login) != tried.end())
        return false;
    tried.push_back(login);
    return true;
}

void typed_login_store::note_not_carried(int request_id, ticket login) {
    std::lock_guard lock(mutex_);
    // The login is withdrawn even when the job is gone; only an existing job records it.
    withdraw_locked(login);
    if (const auto found = jobs_.find(request_id); found != jobs_.end())
        found->second.not_carried.push_back(login);
}

void typed_login_store::add_job(int request_id, job waiting) {
    std::lock_guard lock(mutex_);
    const auto now = clock::now();
    // A job whose deadline passed at least kForgottenJobAge ago is ended: 60 s past is pruned, 59
    // s past is kept.
    for (auto entry = jobs_.begin(); entry != jobs_.end();) {
        if (now - entry->second.deadline < kForgottenJobAge) {
            ++entry;
            continue;
        }
        end_job_locked(entry->second);
        entry = jobs_.erase(entry);
    }
    // Adding the same request id again ends the earlier job first, so its logins are withdrawn and
    // forgotten, not carried over.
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
        // Erasing the outcome makes a later outcome() of that ticket read withdrawn.
        outcomes_.erase(login);
    }
}

} // namespace orv
