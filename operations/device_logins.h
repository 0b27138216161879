#pragma once
// Logins to Tesira servers that ask for one before they answer.
//
// Credentials are kept in the service's `logins` table (never saved, never
// served), one row per (server address, login name): {name, login, pass,
// server_address}. They are handed only to devices of the server they were
// entered for, and never written to the log.
//
// A login typed on the page answers its server, not the dialogues that wait
// at that instant: it is held for each server that asks under its name
// (`typed_login_store`), offered on every connection to that server meanwhile,
// stored at the first "Welcome" (and then offered by every amplifier of that
// server), and dropped at a refusal, which asks the pages again. The login
// job waits ("wait") for those verdicts, at most typed_login_verdict_wait.
#include "backend/model/model.h"
#include "devices/tesira_login.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orv::amp {
class device;
}

namespace orv {

class api;

// Codes of server_login.
enum login_code : unsigned {
    login_done = 0,              // a server took it, or none asks under that name
    login_no_system_name = 1,    // the request has no `systemname`
    login_no_user_name = 2,      // the request has no `username`
    login_still_not_granted = 3, // a server refused it (or it cannot be sent)
    login_no_verdict = 4,        // no verdict in time, replaced before it was sent,
                                 // its request's row deleted or its server gone
    login_cannot_be_sent = 5,    // a line break, or longer than login_text_limit
    login_no_such_server = 6,    // no server of the project carries that name
    // Not a result: the servers have not given their verdict yet, and the
    // job looks again (login_job_outcome).
    login_awaiting_verdict = 0xFFFF,
};

// How long a login job waits for the verdicts on the login it typed. A
// server that hung answers again within a retry or two of its amplifiers
// (15 s apart, a dialogue taking up to 8 s per wait): this leaves room for
// three such tries. A login no server has judged by then is withdrawn, and
// nothing is stored.
inline constexpr std::chrono::seconds typed_login_verdict_wait{60};

// The longest user name or password a login line carries: far beyond any a
// server takes, and a line the dialogue sends in one go.
inline constexpr std::size_t login_text_limit = 255;

// Login names are the text a server shows before its login prompt, without
// the blanks and line ends around it.
//
// The login names of the registered devices whose connection waits for a
// login, one per device (a server with two amplifiers is named twice). `out`
// is emptied first.
void list_login_servers(api &service, std::vector<std::string> &out);

// For a device just made for a frame of `server_address` with the hooks of
// tesira_login_hooks_for: true when it needs no login or took the login
// offered for that server and its login name when the server prompted;
// false (logged) when it still asks. The caller tells the pages
// ("login_required") once the device can be listed.
bool login_device_from_logins(api &service, const std::shared_ptr<amp::device> &device,
                              const std::string &server_address);

// What a Tesira device of `server_address` is given: the login typed for
// that server that awaits its verdict and the login stored for it, under the
// name its prompt shows; the server's verdicts on what its connections
// offered (a login taken is stored, a typed one refused asks the pages
// again); and a "login_required" to the pages when a connection re-opened
// later (the server came back, restarted, or lost a reply) finds the server
// asking for a login that no stored login answers.
tesira_login_hooks tesira_login_hooks_for(api &service, const std::string &server_address);

// The work of a `login` request: `systemname`, `username`, `password` and,
// optionally, `server_address` (only that server is offered the
// credentials). The login is held for every server of the project that
// carries that name: those that ask under it now, hold a login typed before
// under it (the newer one replaces it at once), show it when they prompt, or
// have a login stored under it; offered at once to the devices that ask and
// are free; a server that carries the name but asks for nothing, or whose
// name is not known yet, is tried in a dialogue of its own (its prompt
// must show the name before the credentials go). `job` (the request's id)
// then follows the verdicts: the result is login_awaiting_verdict while a
// server has given none, else as login_job_outcome. The login is stored
// for every server that took it, also when another one refused it (the
// code is then 3).
unsigned server_login(const model &request, api &service, int job = 0);
// The outcome of the login job `job` once every server it typed for has
// given its verdict, or its time is up: login_awaiting_verdict until then.
unsigned login_job_outcome(api &service, int job);
// Whether `job` names a login job that waits for verdicts.
bool is_waiting_login_job(api &service, int job);

} // namespace orv
