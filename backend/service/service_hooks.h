#pragma once
// What the service needs from the layers above it (web server, websocket
// notifications, device operations, the host's interfaces). The program's
// wiring fills these in; an empty hook means "nothing to do", so the service
// also runs bare, as the tests run it.
#include "backend/model/model.h"
#include "common/network_choice.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv {

class api;
struct rebound_frames;

// The embedded web server, as the service sees it.
class web_server {
public:
    virtual ~web_server() = default;
    // Waits for the server's worker threads.
    virtual void stop() = 0;
    virtual std::string version() const = 0;
};

// One IPv4 address of a host interface, with its netmask so that the
// amplifiers' network can be told from another.
using network_interface_entry = network_address;

struct service_hooks {
    // Starts the web server on the web folder; null when it failed to start.
    std::function<std::unique_ptr<web_server>(api &, const std::string &web_folder)>
        start_web_server;
    // The events message for the pages subscribed to a changed row: table
    // name, the stored row after the change, the names of the changed
    // attributes. Empty text when nobody subscribed.
    std::function<std::string(const std::string &table, const model &stored_row,
                              const std::vector<std::string> &changed)>
        build_notification;
    // An id of `requests` that named an earlier request (the numbering has
    // come round its top) goes to a new one: what pages subscribed to for the
    // earlier request ends, so they hear nothing of the new one in its name.
    // Called under the `requests` table's lock; it must not touch tables.
    std::function<void(int id)> request_id_reused;
    // Rebuilds the device registry from `frames` (called after every
    // configuration load, once model_mutex is let go: see rebuild_devices).
    std::function<void(api &, bool keep_offline_marks)> generate_devices;
    // Makes anew the devices of the keys a change of a few frames' bindings
    // touched, and has those frames' rows read as not yet answered (see
    // remake_devices).
    std::function<void(api &, const rebound_frames &)> remake_devices;
    // Builds the monitoring's static tables; called once before the worker
    // threads start.
    std::function<void()> init_monitor_fields;
    // The host's IPv4 interfaces that can broadcast (no loopback, no
    // point-to-point), in the system's order.
    std::function<std::vector<network_interface_entry>()> list_network_interfaces;
    // Wall-clock seconds; tests set a clock of their own to drive the autosave.
    std::function<std::int64_t()> wall_clock;
};

} // namespace orv
