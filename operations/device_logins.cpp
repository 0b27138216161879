#include "operations/device_logins.h"

#include "backend/service/api.h"
#include "common/logger.h"
#include "devices/device.h"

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

std::optional<tesira_credentials> stored_login(api &service, const std::string &server,
                                               const std::string &name) {
    for (const model &row : service.logins.find_all("name", name))
        if (row.equals("server_address", server))
            return tesira_credentials{row.get_string_or("login", ""),
                                      row.get_string_or("pass", "")};
    return std::nullopt;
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
    if (welcomed) {
        const bool was_typed = service.typed_logins.settle(server, name, typed(login),
                                                           typed_login_store::verdict::accepted);
        const std::optional<tesira_credentials> stored = stored_login(service, server, name);
        if (!was_typed && stored && stored->user == login.user &&
            stored->password == login.password)
            return false; // the stored login, taken once more
        store_login(service, server, name, login);
        log_message("Tesira server " + log_excerpt(server) + " took the login " +
                    (was_typed ? "typed" : "given") + " for " + log_excerpt(name) + " as " +
                    log_excerpt(login.user) + ": kept for its amplifiers");
        make_retries_due(service, server);
        return false;
    }
    if (!service.typed_logins.settle(server, name, typed(login),
                                     typed_login_store::verdict::refused))
        return false;
    log_message("Tesira server " + log_excerpt(server) + " refused the login typed for " +
                log_excerpt(name) + " as " + log_excerpt(login.user));
    service.broadcast_message("login_required");
    return true;
}

// Gives the typed login to the devices of one server that ask for a login
// under `name` right now, each reconnecting with it; they stop once the
// server has refused it (its verdict holds for all of them). The other
// devices of that server offer it at their next connection.
void offer_to_asking(api &service, const std::string &server, const std::string &name,
                     const tesira_credentials &login, typed_login_store::ticket held,
                     const std::vector<std::shared_ptr<amp::device>> &asking) {
    for (const std::shared_ptr<amp::device> &device : asking) {
        if (service.typed_logins.outcome(held) == typed_login_store::verdict::refused)
            return;
        std::string asked_name;
        if (!asks_for_login(*device, asked_name) || asked_name != name)
            continue; // logged in meanwhile, with what its server took
        device->set_login(login.user, login.password);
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
        std::optional<tesira_credentials> offered;
        if (const auto held = service.typed_logins.held(server_address, login_name(banner)))
            offered = tesira_credentials{held->user, held->password};
        return offered;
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
        return login_still_not_granted;
    }

    // The servers that ask under that name now, each with its devices that
    // ask; a server that does not ask never gets the credentials.
    std::map<std::string, std::vector<std::shared_ptr<amp::device>>> asking;
    for (const registry_entry &entry : registry_snapshot(service)) {
        if (!only_server.empty() && entry.server_address != only_server)
            continue;
        std::string name;
        if (asks_for_login(*entry.device, name) && name == system_name)
            asking[entry.server_address].push_back(entry.device);
    }
    // A server whose connections wait for the verdict on a login typed
    // before asks no more, yet wants a login all the same: the newer one
    // replaces the one it holds, and is offered at its next prompt.
    for (const std::string &server : service.typed_logins.servers_holding(system_name))
        if (only_server.empty() || server == only_server)
            asking[server];
    if (asking.empty()) {
        log_message("Login for " + log_excerpt(system_name) +
                    " kept nowhere: no server asks for it");
        return login_done;
    }

    typed_login_store::job waiting{{}, typed_login_store::clock::now() + typed_login_verdict_wait};
    std::vector<std::pair<std::string, typed_login_store::ticket>> held;
    for (const auto &[server, devices] : asking) {
        held.emplace_back(server, service.typed_logins.hold(server, system_name, typed(login)));
        waiting.logins.push_back(held.back().second);
        log_message("Login typed for " + log_excerpt(system_name) + " as " +
                    log_excerpt(login.user) + " held for Tesira server " + log_excerpt(server) +
                    " until its verdict");
    }
    service.typed_logins.add_job(job, waiting);
    // Each server's verdict is its own: all of them are offered the login,
    // also after another one refused it.
    for (std::size_t i = 0; i < held.size(); ++i) {
        const std::string &server = held[i].first;
        make_retries_due(service, server);
        offer_to_asking(service, server, system_name, login, held[i].second, asking[server]);
    }
    return login_job_outcome(service, job);
}

bool is_waiting_login_job(api &service, int job) {
    return service.typed_logins.find_job(job).has_value();
}

unsigned login_job_outcome(api &service, int job) {
    const std::optional<typed_login_store::job> waiting = service.typed_logins.find_job(job);
    if (!waiting)
        return login_no_verdict;
    using verdict = typed_login_store::verdict;
    bool refused = false;
    bool awaited = false;
    bool withdrawn = false;
    for (const typed_login_store::ticket login : waiting->logins) {
        const verdict outcome = service.typed_logins.outcome(login);
        refused = refused || outcome == verdict::refused;
        awaited = awaited || outcome == verdict::awaited;
        withdrawn = withdrawn || outcome == verdict::withdrawn;
    }
    if (awaited && typed_login_store::clock::now() < waiting->deadline)
        return login_awaiting_verdict;
    if (awaited)
        log_message("No Tesira server gave a verdict on a typed login within " +
                    std::to_string(typed_login_verdict_wait.count()) +
                    " s: it is withdrawn and kept nowhere");
    // Withdraws what still waits.
    service.typed_logins.end_job(job);
    if (refused)
        return login_still_not_granted;
    return awaited || withdrawn ? login_no_verdict : login_done;
}

} // namespace orv
