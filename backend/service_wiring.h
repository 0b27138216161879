#pragma once
// What the backend program plugs into its service object: the host's network
// interfaces from the driver (and, as they join the program, the web server,
// the websocket notifications and the device operations).
#include "backend/service/service_hooks.h"

namespace orv {

service_hooks backend_service_hooks();

} // namespace orv
