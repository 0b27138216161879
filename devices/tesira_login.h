#pragma once
// What a Tesira client needs to know about the logins the backend keeps for
// its server: a login typed on the page that awaits the server's verdict,
// the stored one, where the server's verdicts go, and whom to tell when the
// server stops taking the login.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orv {

struct tesira_credentials {
    std::string user;
    std::string password;
    bool operator==(const tesira_credentials &) const = default;
};

// What a client's connection last showed of its server's login, read by
// others without the client owner's port mutex: which servers ask is never
// learnt by waiting for a dialogue under way. One mutex, held for single
// steps.
class tesira_login_view {
public:
    struct state {
        bool asks = false;      // an open connection waits at a login prompt
        bool logged_in = false; // an open connection the server let in
        bool prompted = false;  // a prompt was seen since the client was made
        std::string banner;     // the text before the last prompt seen
    };
    void publish(state now) {
        std::lock_guard lock(mutex_);
        state_ = std::move(now);
    }
    state read() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

private:
    mutable std::mutex mutex_;
    state state_;
};

struct tesira_login_hooks {
    // The login typed for this server under `banner` (the text before its
    // login prompt) that the server has not judged yet; none when there is
    // none. Offered before anything else at every prompt.
    std::function<std::optional<tesira_credentials>(const std::string &banner)> typed_login;
    // A dialogue is about to send `login` under `banner`: the server's
    // verdict on it may come, however late.
    std::function<void(const std::string &banner, const tesira_credentials &login)> login_sent;
    // The login stored for this server under `banner`; none when there is
    // none. Offered when no login is typed for the server and the client
    // was handed none of its own that the server has not judged yet.
    std::function<std::optional<tesira_credentials>(const std::string &banner)> stored_login;
    // The server's verdict on the login a dialogue offered under `banner`:
    // `welcomed` ("Welcome"), or turned away. Answers whether the pages were
    // told (a typed login refused asks them again).
    std::function<bool(const std::string &banner, const tesira_credentials &login, bool welcomed)>
        login_verdict;
    // A connection the client re-opened by itself (the server came back,
    // or a reply was lost) found the server asking for a login it could not
    // give: `refused` when the server turned the login offered away, false
    // when it had none to offer (no login is stored for the server under
    // the name its prompt shows). Not called when the verdict's hook has
    // told the pages already.
    std::function<void(bool refused)> login_wanted;
};

} // namespace orv
