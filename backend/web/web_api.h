#pragma once
// The web API as a whole: what the route and websocket callbacks share, and
// how main wires it into the service object's hooks.
//
// The service never includes this layer: it starts the web server and builds
// change notifications through the hooks that connect_web_api fills in.
#include <functional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "backend/web/subscription_registry.h"

namespace orv {

class api;
struct service_hooks;

// Operations of the device layer that some routes answer with. The program's
// wiring sets them once that layer exists; an empty one answers with what the
// tables alone can tell (no login servers, an empty Tesira system, no
// device to tell about a new interface).
struct device_operations {
    std::function<void(api&, boost::property_tree::ptree& system)> generate_tesira_xml;
    std::function<std::vector<std::string>(api&)> list_login_servers;
    std::function<void(api&)> update_mirel_device_interfaces;
};

struct web_api {
    api* service = nullptr; // set when the server starts
    subscription_registry subscriptions;
    device_operations devices;
};

// Lets the service start the civetweb server with `web` as its callbacks'
// user data, and build events messages from web.subscriptions. `web` must
// outlive the service's stop().
void connect_web_api(service_hooks& hooks, web_api& web);

} // namespace orv
