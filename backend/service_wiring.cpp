/*
 * Connects the backend's service object to the code around it. backend_service_hooks fills a
 * service_hooks with the host interface lister, device generation and remaking, and monitor field
 * setup. It also gives the web api's device routes their login-server list, Mirel interface update
 * and Tesira XML generator, then hands both to connect_web_api. followed_interface_setting
 * registers the service with keep_followed_interface for as long as it lives.
 * start_request_numbering can move the first id of the `requests` table from the environment.
 */
#include "backend/service_wiring.h"

#include "backend/service/api.h"
#include "backend/service/request_dispatcher.h"
#include "driver/driver_utils.h"
#include "driver/ipv4_interfaces.h"
#include "operations/device_logins.h"
#include "operations/device_registry.h"
#include "operations/monitor_fields.h"
#include "operations/tesira_xml.h"

#include "common/logger.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace orv {

namespace {

// Listed now (a settings refresh follows the host as it is), and shared
// with the Mirel exchanges, which then need not list it again this second.
std::vector<network_interface_entry> host_interfaces() {
    std::vector<network_interface_entry> result;
    for (const Ipv4Interface &entry : *RecentIpv4Interfaces(std::chrono::milliseconds(0)))
        result.push_back({entry.name, IpToString(entry.address), entry.netmask});
    return result;
}

} // namespace

void start_request_numbering(api &service) {
    const char *given = std::getenv("TOVO_FIRST_REQUEST_ID");
    // Unset, the table's next_id is left as it was.
    if (given == nullptr)
        return;
    const std::optional<int> first = parse_row_id(given);
    // A rejected value is logged only as an excerpt and also leaves next_id as it was.
    if (!first) {
        log_message("TOVO_FIRST_REQUEST_ID is not an id from 1 to 2147483647; ignored: " +
                    log_excerpt(given));
        return;
    }
    // A parsed id is positive, so it always fits in uint32_t.
    service.get_generic_model("requests").next_id = static_cast<std::uint32_t>(*first);
    log_message("Request ids start at " + std::to_string(*first) + " (TOVO_FIRST_REQUEST_ID)");
}

followed_interface_setting::followed_interface_setting(api &service) {
    keep_followed_interface(&service);
}

followed_interface_setting::~followed_interface_setting() {
    // Passing nullptr clears the registration, so no callback reaches `service` after this object
    // ends.
    keep_followed_interface(nullptr);
}

service_hooks backend_service_hooks(web_api &web) {
    service_hooks hooks;
    hooks.list_network_interfaces = host_interfaces;
    hooks.generate_devices = generate_devices;
    hooks.remake_devices = remake_frame_devices;
    hooks.init_monitor_fields = init_monitor_fields;
    // Turns list_login_servers' out-parameter into a returned vector.
    web.devices.list_login_servers = [](api &service) {
        std::vector<std::string> servers;
        list_login_servers(service, servers);
        return servers;
    };
    web.devices.update_mirel_device_interfaces = update_mirel_device_interfaces;
    // Builds the document from the frames and channels tables and keeps only its System child,
    // replacing whatever `system` held.
    web.devices.generate_tesira_xml = [](api &service, boost::property_tree::ptree &system) {
        system = generate_tesira_xml(service.get_generic_model("frames"),
                                     service.get_generic_model("channels"))
                     .get_child("System");
    };
    connect_web_api(hooks, web);
    return hooks;
}

} // namespace orv
