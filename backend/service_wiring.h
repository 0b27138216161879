#pragma once
// What the backend program plugs into its service object: the web server and
// its websocket notifications, the host's network interfaces from the driver,
// and the device registry with the device logins that some routes answer from.
#include "backend/service/service_hooks.h"
#include "backend/web/web_api.h"

namespace orv {

// `web` must outlive the service's stop().
service_hooks backend_service_hooks(web_api &web);

// While it lives, a new address that the amplifiers' interface moves to (the
// old one gone from the host) becomes `selected_interface` of settings row 1,
// as the discovery settings route would make it. Made before the service
// starts, ended after its stop: the devices call back into `service`.
class followed_interface_setting {
public:
    explicit followed_interface_setting(api &service);
    ~followed_interface_setting();
    followed_interface_setting(const followed_interface_setting &) = delete;
    followed_interface_setting &operator=(const followed_interface_setting &) = delete;
};

// Where the numbering of `requests` starts: at TOVO_FIRST_REQUEST_ID when
// the environment holds an id there (decimal, 1 to 2147483647), else at 1.
// Tests take the numbering across its top with it instead of waiting weeks;
// the numbering goes on past its top either way, so the value changes no
// more than where it starts. After the tables are added, before start().
void start_request_numbering(api &service);

} // namespace orv
