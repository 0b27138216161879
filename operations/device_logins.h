#pragma once
// Logins to Tesira servers that ask for one before they answer.
//
// Credentials are kept in the service's `logins` table (never saved, never
// served), one row per (server address, login name): {name, login, pass,
// server_address}. They are handed only to devices of the server they were
// entered for, and never written to the log.
#include "backend/model/model.h"
#include "devices/tesira_login.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orv::amp {
class device;
}

namespace orv {

class api;

// Codes of server_login.
enum login_code : unsigned {
    login_done = 0,              // logged in, or no device asks under that name
    login_no_system_name = 1,    // the request has no `systemname`
    login_no_user_name = 2,      // the request has no `username`
    login_still_not_granted = 3, // a device was given the credentials and refused them
};

// Login names are the text a server shows before its login prompt, without
// the blanks and line ends around it.
//
// The login names of the registered devices that wait for a login, one per
// device (a server with two amplifiers is named twice). `out` is emptied first.
void list_login_servers(api &service, std::vector<std::string> &out);

// Gives the credentials to every registered device that asks for a login
// under `system_name` right now (only those of `server_address` when it is
// not empty). False when one of them still asks afterwards (its server
// refused them); the others are tried all the same. A server that gave no
// verdict is neither: its device offers them again at its next connection.
// The servers whose devices took the credentials are added to `granted_by`.
bool login_device(api &service, const std::string &system_name, const std::string &user_name,
                  const std::string &password, const std::string &server_address,
                  std::set<std::string> *granted_by = nullptr);

// For a device just made for a frame of `server_address` with the hooks of
// tesira_login_hooks_for: true when it needs no login or took the login
// stored for that server and its login name when the server prompted;
// false (logged) when it still asks. The caller tells the pages
// ("login_required") once the device can be listed.
bool login_device_from_logins(api &service, const std::shared_ptr<amp::device> &device,
                              const std::string &server_address);

// What a Tesira device of `server_address` is given: the login stored for
// that server under the name its prompt shows, and a "login_required" to the
// pages when a connection re-opened later (the server came back, restarted,
// or lost a reply) finds the server asking for a login that no stored login
// answers.
tesira_login_hooks tesira_login_hooks_for(api &service, const std::string &server_address);

// The work of a `login` request: `systemname`, `username`, `password` and,
// optionally, `server_address` (only that server's devices are offered the
// credentials). The credentials are stored for every server that took them,
// also when another one refused them (the code is then 3).
unsigned server_login(const model &request, api &service);

} // namespace orv
