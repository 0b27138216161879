#pragma once
// What the backend program plugs into its service object: the web server and
// its websocket notifications, and the host's network interfaces from the
// driver (the device operations join here as they become part of the program).
#include "backend/service/service_hooks.h"
#include "backend/web/web_api.h"

namespace orv {

// `web` must outlive the service's stop().
service_hooks backend_service_hooks(web_api &web);

} // namespace orv
