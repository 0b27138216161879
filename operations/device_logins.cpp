#include "operations/device_logins.h"

#include "backend/service/api.h"
#include "common/logger.h"
#include "devices/device.h"
#include "operations/device_makers.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace orv {

namespace {

struct registry_entry {
    std::shared_ptr<amp::device> device;
    std::string server_address;
};

// The devices are asked without the registry's lock: a login reconnects to
// the server and runs its dialogue, which may take seconds, and every
// device lookup would wait meanwhile.
std::vector<registry_entry> registry_snapshot(api &service) {
    std::vector<registry_entry> entries;
    std::lock_guard lock(service.devices.mutex);
    for (const auto &[key, entry] : service.devices.devices)
        entries.push_back({entry.device, entry.server_address});
    return entries;
}

// The name a server gives before its login prompt, without the line ends
// and blanks around it ("\r\nSYS1\r" is "SYS1"): the name the page shows and
// sends back.
std::string login_name(const std::string &banner) {
    const char *space = " \t\r\n";
    const std::size_t first = banner.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    return banner.substr(first, banner.find_last_not_of(space) - first + 1);
}

// Whether the device waits for a login, and under which name.
bool asks_for_login(amp::device &device, std::string &name) {
    std::string banner;
    if (!device.login_required(banner))
        return false;
    name = login_name(banner);
    return true;
}

// A line break would end the user name or password early in the server's
// login dialogue and start another line.
bool fits_login_dialogue(const std::string &text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

typed_login_store::credentials typed(const tesira_credentials &login) {
    return {login.user, login.password};
}

void store_login(api &service, const std::string &server, const std::string &name,
                 const tesira_credentials &login) {
    generic_model &logins = service.logins;
    const int id = logins.take_next_id();
    std::vector<int> older;
    for (const model &row : logins.find_all("name", name))
        if (row.equals("server_address", server))
            older.push_back(row.id);
    logins.erase(older);
    model row(id);
    row.set("name", name);
    row.set("login", login.user);
    row.set("pass", login.password);
    row.set("server_address", server);
    logins.insert(row);
}

// A stored login the server refused since it was stored is offered to it no
// more: only a new one, typed or taken, replaces it.
std::optional<tesira_credentials> stored_login(api &service, const std::string &server,
                                               const std::string &name) {
    for (const model &row : service.logins.find_all("name", name))
        if (row.equals("server_address", server) && !row.equals("refused", "true"))
            return tesira_credentials{row.get_string_or("login", ""),
                                      row.get_string_or("pass", "")};
    return std::nullopt;
}

// Answers whether `login` was the login stored for the server, now marked
// refused.
bool mark_stored_refused(api &service, const std::string &server, const std::string &name,
                         const tesira_credentials &login) {
    for (model row : service.logins.find_all("name", name)) {
        if (!row.equals("server_address", server) || row.equals("refused", "true") ||
            row.get_string_or("login", "") != login.user ||
            row.get_string_or("pass", "") != login.password)
            continue;
        row.set("refused", "true");
        service.logins.update(row);
        return true;
    }
    return false;
}

// The amplifiers of `server` that count as offline are tried again at the
// next monitoring round, not at their retry (15 s after their last try): a
// login their server now takes, or one typed for it, may bring them back.
// Only atomic stores under the registry's lock (a single step).
void make_retries_due(api &service, const std::string &server) {
    std::lock_guard lock(service.devices.mutex);
    for (const auto &[key, entry] : service.devices.devices)
        if (entry.server_address == server && entry.device->is_offline())
            entry.device->last_access_ms.store(0);
}

// The verdict of the server at `server` on `login`, offered under `name`.
// A login it took is kept for it, and its amplifiers come back at once; a
// typed login it refused is dropped and the pages are asked again. Answers
// whether the pages were told.
bool take_verdict(api &service, const std::string &server, const std::string &name,
                  const tesira_credentials &login, bool welcomed) {
    using settled = typed_login_store::settled;
    if (welcomed) {
        const settled typed_one = service.typed_logins.settle(server, name, typed(login),
                                                              typed_login_store::verdict::accepted);
        const std::optional<tesira_credentials> stored = stored_login(service, server, name);
        if (typed_one == settled::none && stored && stored->user == login.user &&
            stored->password == login.password)
            return false; // the stored login, taken once more
        store_login(service, server, name, login);
        log_message("Tesira server " + log_excerpt(server) + " took the login " +
                    (typed_one != settled::none ? "typed" : "given") + " for " + log_excerpt(name) +
                    " as " + log_excerpt(login.user) + ": kept for its amplifiers");
        make_retries_due(service, server);
        return false;
    }
    const settled typed_one = service.typed_logins.settle(server, name, typed(login),
                                                          typed_login_store::verdict::refused);
    if (typed_one == settled::none) {
        if (mark_stored_refused(service, server, name, login))
            log_message("Tesira server " + log_excerpt(server) + " refused its stored login for " +
                        log_excerpt(name) + ": not offered to it again until another is typed");
        return false;
    }
    log_message("Tesira server " + log_excerpt(server) + " refused the login typed for " +
                log_excerpt(name) + " as " + log_excerpt(login.user));
    // A login replaced while a dialogue carried it: the newer one is offered
    // next, and nobody needs asking.
    if (typed_one == settled::in_flight)
        return false;
    service.broadcast_message("login_required");
    return true;
}

// Gives the typed login to the devices of one server that ask for a login
// under `name` right now and are free, each reconnecting with it; they stop
// once the server has refused it (its verdict holds for all of them). A
// busy device, and the server's other devices, offer it at their next
// connection: nothing here waits for a dialogue under way.
void offer_to_asking(api &service, const std::string &server, const std::string &name,
                     const tesira_credentials &login, typed_login_store::ticket held,
                     const std::vector<std::shared_ptr<amp::device>> &asking) {
    for (const std::shared_ptr<amp::device> &device : asking) {
        if (service.typed_logins.outcome(held) == typed_login_store::verdict::refused)
            return;
        std::string asked_name;
        if (!asks_for_login(*device, asked_name) || asked_name != name)
            continue; // logged in meanwhile, with what its server took
        if (!device->offer_login(login.user, login.password) || device->tells_login_verdicts())
            continue;
        // A Tesira device's connection has told the verdict already; these
        // settle nothing twice.
        std::string still;
        if (device->is_connected())
            take_verdict(service, server, name, login, true);
        else if (asks_for_login(*device, still))
            take_verdict(service, server, name, login, false);
        else
            // Not a refusal: the login stays held, offered again at the
            // device's next connection, and the pages are not asked.
            log_message("Tesira server " + log_excerpt(server) +
                        " gave no verdict on the login for " + log_excerpt(name));
    }
}

// Typed logins whose job's request row is gone, or whose server left the
// project, are held no longer: nobody follows them, and no server of the
// project should be given them.
void withdraw_orphans(api &service) {
    const std::vector<typed_login_store::holding> holdings = service.typed_logins.holdings();
    if (holdings.empty())
        return;
    std::vector<std::string> servers;
    {
        std::lock_guard lock(service.devices.mutex);
        for (const auto &[key, entry] : service.devices.devices)
            servers.push_back(entry.server_address);
    }
    generic_model &requests = service.get_generic_model("requests");
    for (const typed_login_store::holding &held : holdings) {
        const bool row_gone = held.job != 0 && !requests.contains(held.job);
        const bool server_gone =
            std::find(servers.begin(), servers.end(), held.server) == servers.end();
        if (!row_gone && !server_gone)
            continue;
        service.typed_logins.withdraw(held.number);
        log_message(std::string("A login typed for Tesira server ") + log_excerpt(held.server) +
                    " is withdrawn: " +
                    (row_gone ? "its request was deleted" : "the server left the project"));
    }
}

// What a project's server shows of the login name `name`.
struct server_look {
    std::vector<std::shared_ptr<amp::device>> asking; // its devices asking under it
    bool carries = false; // asks under it, showed it, or has a login stored under it
    bool other = false;   // showed another name, or let a connection in without one
};

std::map<std::string, server_look> look_at_servers(api &service, const std::string &name,
                                                   const std::string &only_server) {
    std::map<std::string, server_look> servers;
    for (const registry_entry &entry : registry_snapshot(service)) {
        if (entry.server_address.empty() ||
            (!only_server.empty() && entry.server_address != only_server))
            continue;
        server_look &look = servers[entry.server_address];
        std::string asked;
        std::string banner;
        if (asks_for_login(*entry.device, asked)) {
            if (asked == name) {
                look.asking.push_back(entry.device);
                look.carries = true;
            } else {
                look.other = true;
            }
        } else if (entry.device->last_login_banner(banner)) {
            (login_name(banner) == name ? look.carries : look.other) = true;
        } else if (entry.device->is_offline() == false && entry.device->is_connected()) {
            look.other = true; // let in without a prompt
        }
    }
    for (auto &[server, look] : servers)
        if (stored_login(service, server, name))
            look.carries = true;
    for (const std::string &server : service.typed_logins.servers_holding(name))
        if (const auto found = servers.find(server); found != servers.end())
            found->second.carries = true;
    return servers;
}

// A dialogue of the login job's own with a server that carries the name (or
// may: its name is not known yet) but asks for nothing now. A server whose
// prompt shows another name, or that asks for none, is not given the
// credentials and does not carry the name.
void try_in_own_dialogue(api &service, int job, const std::string &server, const std::string &name,
                         typed_login_store::ticket held) {
    const device_makers makers = current_device_makers();
    if (!makers.try_tesira_login)
        return;
    log_message("Login typed for " + log_excerpt(name) + " tried on Tesira server " +
                log_excerpt(server) + " in a dialogue of its own");
    const std::optional<std::string> shown =
        makers.try_tesira_login(server, tesira_login_hooks_for(service, server));
    if (!shown || service.typed_logins.outcome(held) != typed_login_store::verdict::awaited ||
        service.typed_logins.was_sent(held))
        return;
    if (shown->empty() || login_name(*shown) != name) {
        log_message("Tesira server " + log_excerpt(server) + " does not ask for a login under " +
                    log_excerpt(name));
        service.typed_logins.note_not_carried(job, held);
    }
}

// A login held for a server none of whose connections asks any more (they
// were let in meanwhile with a login sent before it) would wait in vain for
// its verdict: once it has waited a while unsent, the server judges it in a
// dialogue of the job's own, once.
void try_unoffered_alone(api &service, int job, const typed_login_store::job &waiting) {
    constexpr auto unsent_wait = std::chrono::seconds(2);
    if (typed_login_store::clock::now() - (waiting.deadline - typed_login_verdict_wait) <
        unsent_wait)
        return;
    for (const typed_login_store::holding &held : service.typed_logins.holdings()) {
        if (held.job != job ||
            std::find(waiting.logins.begin(), waiting.logins.end(), held.number) ==
                waiting.logins.end() ||
            service.typed_logins.was_sent(held.number) ||
            service.typed_logins.outcome(held.number) != typed_login_store::verdict::awaited)
            continue;
        bool asked = false;
        for (const registry_entry &entry : registry_snapshot(service)) {
            std::string name;
            asked = asked || (entry.server_address == held.server &&
                              asks_for_login(*entry.device, name) && name == held.name);
        }
        if (!asked && service.typed_logins.note_tried_alone(job, held.number))
            try_in_own_dialogue(service, job, held.server, held.name, held.number);
    }
}

} // namespace

void list_login_servers(api &service, std::vector<std::string> &out) {
    out.clear();
    for (const registry_entry &entry : registry_snapshot(service)) {
        std::string name;
        if (asks_for_login(*entry.device, name))
            out.push_back(name);
    }
}

bool login_device_from_logins(api &service, const std::shared_ptr<amp::device> &device,
                              const std::string &server_address) {
    // The login held or stored for the server was offered when it prompted
    // (the device's login hooks): a device that still asks has none, or had
    // it refused.
    std::string name;
    if (!asks_for_login(*device, name))
        return true;
    log_message("Tesira server " + log_excerpt(server_address) +
                (stored_login(service, server_address, name) ? " refused its stored login for "
                                                             : " has no stored login for ") +
                log_excerpt(name));
    return false;
}

tesira_login_hooks tesira_login_hooks_for(api &service, const std::string &server_address) {
    tesira_login_hooks hooks;
    hooks.typed_login = [&service, server_address](const std::string &banner) {
        withdraw_orphans(service);
        std::optional<tesira_credentials> offered;
        if (const auto held = service.typed_logins.held(server_address, login_name(banner)))
            offered = tesira_credentials{held->user, held->password};
        return offered;
    };
    hooks.login_sent = [&service, server_address](const std::string &banner,
                                                  const tesira_credentials &login) {
        service.typed_logins.note_sent(server_address, login_name(banner), typed(login));
    };
    hooks.stored_login = [&service, server_address](const std::string &banner) {
        return stored_login(service, server_address, login_name(banner));
    };
    hooks.login_verdict = [&service, server_address](const std::string &banner,
                                                     const tesira_credentials &login,
                                                     bool welcomed) {
        return take_verdict(service, server_address, login_name(banner), login, welcomed);
    };
    hooks.login_wanted = [&service, server_address](bool refused) {
        log_message("Tesira server " + log_excerpt(server_address) +
                    (refused ? " no longer takes its stored login"
                             : " asks for a login that no stored login answers"));
        service.broadcast_message("login_required");
    };
    return hooks;
}

unsigned server_login(const model &request, api &service, int job) {
    if (!request.has("systemname")) {
        log_message("ERROR in server login: missing server or system name.");
        return login_no_system_name;
    }
    if (!request.has("username")) {
        log_message("ERROR in server login: missing username in request.");
        return login_no_user_name;
    }
    const std::string system_name = login_name(request.get_string("systemname"));
    const tesira_credentials login{request.get_string("username"),
                                   request.get_string_or("password", "")};
    const std::string only_server = request.get_string_or("server_address", "");
    if (!fits_login_dialogue(login.user) || !fits_login_dialogue(login.password)) {
        log_message("ERROR in server login: user name or password holds a line break.");
        service.broadcast_message("login_required");
        return login_cannot_be_sent;
    }
    if (login.user.size() > login_text_limit || login.password.size() > login_text_limit) {
        log_message("ERROR in server login: user name or password longer than " +
                    std::to_string(login_text_limit) + " bytes: no login line carries it.");
        service.broadcast_message("login_required");
        return login_cannot_be_sent;
    }
    withdraw_orphans(service);

    // The servers of the project that carry that name, or may (not heard
    // yet); a server that shows another name never gets the credentials.
    std::vector<std::pair<std::string, server_look>> targets;
    for (auto &[server, look] : look_at_servers(service, system_name, only_server))
        if (look.carries || !look.other)
            targets.emplace_back(server, std::move(look));
    if (targets.empty()) {
        log_message("Login for " + log_excerpt(system_name) +
                    " kept nowhere: no server of the project carries that name");
        return login_no_such_server;
    }

    typed_login_store::job waiting{
        {}, typed_login_store::clock::now() + typed_login_verdict_wait, {}, {}};
    std::vector<typed_login_store::ticket> held;
    for (const auto &[server, look] : targets) {
        held.push_back(service.typed_logins.hold(server, system_name, typed(login), job));
        waiting.logins.push_back(held.back());
        log_message("Login typed for " + log_excerpt(system_name) + " as " +
                    log_excerpt(login.user) + " held for Tesira server " + log_excerpt(server) +
                    " until its verdict");
    }
    service.typed_logins.add_job(job, waiting);
    // Each server's verdict is its own: all of them are offered the login,
    // also after another one refused it.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string &server = targets[i].first;
        make_retries_due(service, server);
        if (!targets[i].second.asking.empty())
            offer_to_asking(service, server, system_name, login, held[i], targets[i].second.asking);
        else if (service.typed_logins.note_tried_alone(job, held[i]))
            try_in_own_dialogue(service, job, server, system_name, held[i]);
    }
    return login_job_outcome(service, job);
}

bool is_waiting_login_job(api &service, int job) {
    return service.typed_logins.find_job(job).has_value();
}

unsigned login_job_outcome(api &service, int job) {
    withdraw_orphans(service);
    const std::optional<typed_login_store::job> waiting = service.typed_logins.find_job(job);
    if (!waiting)
        return login_no_verdict;
    using verdict = typed_login_store::verdict;
    bool refused = false;
    bool awaited = false;
    bool withdrawn = false;
    bool carried = false;
    for (const typed_login_store::ticket login : waiting->logins) {
        if (std::find(waiting->not_carried.begin(), waiting->not_carried.end(), login) !=
            waiting->not_carried.end())
            continue;
        carried = true;
        const verdict outcome = service.typed_logins.outcome(login);
        refused = refused || outcome == verdict::refused;
        awaited = awaited || outcome == verdict::awaited;
        withdrawn = withdrawn || outcome == verdict::withdrawn;
    }
    if (awaited && typed_login_store::clock::now() < waiting->deadline) {
        try_unoffered_alone(service, job, *waiting);
        return login_awaiting_verdict;
    }
    if (awaited)
        log_message("No Tesira server gave a verdict on a typed login within " +
                    std::to_string(typed_login_verdict_wait.count()) +
                    " s: it is withdrawn and kept nowhere");
    // Withdraws what still waits.
    service.typed_logins.end_job(job);
    if (!carried) {
        log_message("No Tesira server of the project asks for a login under that name");
        return login_no_such_server;
    }
    if (refused)
        return login_still_not_granted;
    return awaited || withdrawn ? login_no_verdict : login_done;
}

} // namespace orv
