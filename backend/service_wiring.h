#pragma once
// What the backend program plugs into its service object: the web server and
// its websocket notifications, the host's network interfaces from the driver,
// and the device registry with the device logins that some routes answer from.
#include "backend/service/service_hooks.h"
#include "backend/web/web_api.h"

namespace orv {

// `web` must outlive the service's stop().
service_hooks backend_service_hooks(web_api &web);

} // namespace orv
