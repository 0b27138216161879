#pragma once
// What a Tesira client needs to know about the logins the backend keeps for
// its server: the stored credentials for the login name the server's prompt
// shows, and whom to tell when the server stops taking them.
#include <functional>
#include <optional>
#include <string>

namespace orv {

struct tesira_credentials {
    std::string user;
    std::string password;
};

struct tesira_login_hooks {
    // The login stored for this server under `banner` (the text before its
    // login prompt); none when there is none. Asked only when the server
    // prompts and the client holds no credentials of its own.
    std::function<std::optional<tesira_credentials>(const std::string &banner)> stored_login;
    // A connection the client re-opened by itself (the server came back,
    // or a reply was lost) found the server asking for a login it could not
    // give: `refused` when the server turned the credentials in use away,
    // false when it had none (no login is stored for the server under the
    // name its prompt shows).
    std::function<void(bool refused)> login_wanted;
};

} // namespace orv
