#pragma once
// The web API as a whole: what the route and websocket callbacks share, and
// how main wires it into the service object's hooks.
//
// The service never includes this layer: it starts the web server and builds
// change notifications through the hooks that connect_web_api fills in.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "backend/web/body_pace.h"
#include "backend/web/subscription_registry.h"
#include "common/capped_log.h"

namespace orv {

class api;
struct service_hooks;

// Operations of the device layer that some routes answer with. The program's
// wiring sets them once that layer exists; an empty one answers with what the
// tables alone can tell (no login servers, an empty Tesira system, no
// device to tell about a new interface).
struct device_operations {
    std::function<void(api &, boost::property_tree::ptree &system)> generate_tesira_xml;
    std::function<std::vector<std::string>(api &)> list_login_servers;
    std::function<void(api &)> update_mirel_device_interfaces;
};

// The pages whose senders are running: the server's stop waits for them to
// send what their queues still hold ("shutting_down") before civetweb
// refuses every further write.
class open_pages {
public:
    void opened();
    void closed();
    // True when every handler returned within `timeout`.
    bool wait_all_closed(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Places for open pages: one is taken when civetweb is asked for an upgrade
// and given back as soon as that page has closed (or its upgrade failed).
class page_places {
public:
    // False when `limit` places are taken already.
    bool take(int limit);
    void give_back();

private:
    std::mutex mutex_;
    int taken_ = 0;
};

// Enough lines to tell who was refused and why; a client that repeats a
// refused body in a loop would otherwise write one for every try.
inline constexpr std::size_t body_refusals_logged_per_minute = 10;

struct web_api {
    api *service = nullptr; // set when the server starts
    subscription_registry subscriptions;
    device_operations devices;
    open_pages pages;
    page_places places;
    // Taken by the one request whose body is over max_request_body
    // (request_access.h) until it has been answered.
    std::mutex large_body_gate;
    // Holds every body being read, or thrown away, to its pace.
    body_pace_watcher body_pace;
    // Each body refused (413, 503, 408, 400 when it came short) is logged once, a few a minute.
    capped_log body_refusals{body_refusals_logged_per_minute, std::chrono::minutes(1)};
};

// Lets the service start the civetweb server with `web` as its callbacks'
// user data, and build events messages from web.subscriptions. `web` must
// outlive the service's stop().
void connect_web_api(service_hooks &hooks, web_api &web);

} // namespace orv
