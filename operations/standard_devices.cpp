/*
 * Builds the standard device factories and hooks as lambdas: Mirel and Tesira device makers, a
 * Tesira login probe, Mirel discovery, and the network interface setters handed on to the device
 * layer.
 */
#include "operations/device_makers.h"

#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "devices/tesira_basic.h"
#include "devices/tesira_device.h"
#include "driver/driver_utils.h"
#include "operations/device_family.h"

#include <utility>

namespace orv {

device_makers standard_device_makers() {
    device_makers makers;
    makers.make_mirel = [](const std::string &name,
                           const std::string &module_class) -> std::shared_ptr<amp::device> {
        // A name and module class that yield no Mirel id produce nullptr rather than an exception,
        // so callers must check the pointer.
        const std::optional<MirelDeviceId> id = mirel_device_id_of(name, module_class);
        if (!id)
            return nullptr;
        return std::make_shared<amp::mirel_device>(*id);
    };
    makers.make_tesira = [](const std::string &server_address, const std::string &instance_tag,
                            const tesira_login_hooks &login_hooks) {
        return std::make_shared<amp::tesira_device>(server_address, instance_tag, login_hooks);
    };
    makers.try_tesira_login = [](const std::string &server_address,
                                 const tesira_login_hooks &login_hooks) {
        // The view is shared with the client and read right after the client is built, so only
        // what the client recorded by then counts. The result is the banner if a prompt was seen,
        // an empty string if the device answered some other way (logged in or a dialogue verdict),
        // and nullopt if nothing was heard.
        auto view = std::make_shared<tesira_login_view>();
        tesira_basic client(server_address, login_hooks, view);
        const tesira_login_view::state seen = view->read();
        const bool heard = seen.prompted || client.logged_in() ||
                           client.last_dialogue_end() != tesira_basic::dialogue_end::no_verdict;
        client.close();
        std::optional<std::string> shown;
        if (seen.prompted)
            shown = seen.banner;
        else if (heard)
            shown = std::string();
        return shown;
    };
    makers.discover = [] {
        std::vector<discovered_amplifier> found;
        for (const MirelDeviceId &id : amp::discover_mirel_devices())
            found.push_back({FormatDeviceId(id.word0, id.word1), id.module_class});
        return found;
    };
    makers.set_network_interface = [](const std::string &address) {
        amp::set_network_interface(address);
    };
    makers.set_interface_follower = [](amp::interface_follower told) {
        amp::set_interface_follower(std::move(told));
    };
    return makers;
}

} // namespace orv
