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
    // A connection re-opened by the client itself (after a lost reply or a
    // failed get) offered the credentials in use and the server refused them.
    std::function<void()> login_refused;
};

} // namespace orv
