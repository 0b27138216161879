#pragma once
// How the device operations make device objects and find amplifiers: the
// program uses the real Mirel and Tesira classes; tests put fakes in their
// place. Set once before the service starts; read by every rebuild and
// discovery.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/tesira_login.h"

namespace orv::amp {
class device;
}

namespace orv {

// One amplifier that answered a discovery.
struct discovered_amplifier {
    std::string name; // the device name: "xxxxxxxx:yyyyyyyy"
    int module_class = 0;
};

struct device_makers {
    // A Mirel device for a device name and a decimal module class; null when
    // the two do not form a device id.
    std::function<std::shared_ptr<amp::device>(const std::string &name,
                                               const std::string &module_class)>
        make_mirel;
    // A device for the amplifier block `instance_tag` behind a Tesira server,
    // logging in with what `login_hooks` offer when the server prompts.
    std::function<std::shared_ptr<amp::device>(const std::string &server_address,
                                               const std::string &instance_tag,
                                               const tesira_login_hooks &login_hooks)>
        make_tesira;
    // A login dialogue of its own with the Tesira server at `server_address`
    // (a connection opened for it alone, closed after it): `login_hooks`
    // offer what is held or stored for the server and hear its verdict.
    // Answers the text the server showed before its login prompt, an empty
    // text when it let the connection in without one, none when it was not
    // heard. Empty: no dialogue is tried.
    std::function<std::optional<std::string>(const std::string &server_address,
                                             const tesira_login_hooks &login_hooks)>
        try_tesira_login;
    // The amplifiers that answer on the selected interface (takes ~2.1 s).
    std::function<std::vector<discovered_amplifier>()> discover;
    // Makes the address the interface every Mirel exchange goes out on.
    std::function<void(const std::string &address)> set_network_interface;
    // Who is told (from, to) when the Mirel interface's address has moved
    // and the exchanges follow it (empty: nobody).
    std::function<void(std::function<void(const std::string &from, const std::string &to)>)>
        set_interface_follower;
};

// The makers of the real device classes.
device_makers standard_device_makers();

// Replaces the makers in use (by default the standard ones).
void set_device_makers(device_makers makers);
device_makers current_device_makers();

} // namespace orv
