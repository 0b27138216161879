#include "operations/device_logins.h"

#include "backend/service/api.h"
#include "common/logger.h"
#include "devices/device.h"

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

void store_login(api &service, const std::string &server, const std::string &name,
                 const std::string &user, const std::string &password) {
    generic_model &logins = service.logins;
    const int id = logins.take_next_id();
    std::vector<int> older;
    for (const model &row : logins.find_all("name", name))
        if (row.equals("server_address", server))
            older.push_back(row.id);
    logins.erase(older);
    model row(id);
    row.set("name", name);
    row.set("login", user);
    row.set("pass", password);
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

} // namespace

void list_login_servers(api &service, std::vector<std::string> &out) {
    out.clear();
    for (const registry_entry &entry : registry_snapshot(service)) {
        std::string name;
        if (asks_for_login(*entry.device, name))
            out.push_back(name);
    }
}

bool login_device(api &service, const std::string &system_name, const std::string &user_name,
                  const std::string &password, const std::string &server_address,
                  std::set<std::string> *granted_by) {
    // Every server that asks under this name right now is offered the
    // credentials, also after another one refused them: each server's
    // verdict is its own.
    bool all_granted = true;
    for (const registry_entry &entry : registry_snapshot(service)) {
        if (!server_address.empty() && entry.server_address != server_address)
            continue;
        std::string name;
        if (!asks_for_login(*entry.device, name) || name != login_name(system_name))
            continue;
        entry.device->set_login(user_name, password);
        if (!entry.device->is_connected()) {
            // A server that gave no verdict has not refused them: it is
            // offered them again at its next connection, and asks nobody.
            std::string still_asking;
            if (asks_for_login(*entry.device, still_asking))
                all_granted = false;
            else
                log_message("Tesira server " + log_excerpt(entry.server_address) +
                            " gave no verdict on the login for " + log_excerpt(name));
            continue;
        }
        if (granted_by)
            granted_by->insert(entry.server_address);
    }
    return all_granted;
}

bool login_device_from_logins(api &service, const std::shared_ptr<amp::device> &device,
                              const std::string &server_address) {
    // The login stored for the server was offered when it prompted (the
    // device's login hooks): a device that still asks has none, or had it
    // refused.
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
    hooks.stored_login = [&service, server_address](const std::string &banner) {
        return stored_login(service, server_address, login_name(banner));
    };
    hooks.login_wanted = [&service, server_address](bool refused) {
        log_message("Tesira server " + log_excerpt(server_address) +
                    (refused ? " no longer takes its stored login"
                             : " asks for a login that no stored login answers"));
        service.broadcast_message("login_required");
    };
    return hooks;
}

unsigned server_login(const model &request, api &service) {
    if (!request.has("systemname")) {
        log_message("ERROR in server login: missing server or system name.");
        return login_no_system_name;
    }
    if (!request.has("username")) {
        log_message("ERROR in server login: missing username in request.");
        return login_no_user_name;
    }
    const std::string system_name = login_name(request.get_string("systemname"));
    const std::string &user_name = request.get_string("username");
    const std::string password = request.get_string_or("password", "");
    const std::string server = request.get_string_or("server_address", "");
    if (!fits_login_dialogue(user_name) || !fits_login_dialogue(password)) {
        log_message("ERROR in server login: user name or password holds a line break.");
        service.broadcast_message("login_required");
        return login_still_not_granted;
    }

    // Each server that took the credentials keeps them, whatever the others
    // said; a server that did not ask for them never gets them.
    std::set<std::string> granted_by;
    const bool all_granted =
        login_device(service, system_name, user_name, password, server, &granted_by);
    for (const std::string &address : granted_by)
        store_login(service, address, system_name, user_name, password);
    if (!all_granted) {
        log_message("Login to " + log_excerpt(system_name) + " as " + log_excerpt(user_name) +
                    " refused");
        service.broadcast_message("login_required");
        return login_still_not_granted;
    }
    if (granted_by.empty())
        log_message("Login for " + log_excerpt(system_name) +
                    " kept nowhere: no server asks for it");
    return login_done;
}

} // namespace orv
