/*
 * Supplies the device-maker callbacks that tests hand to the code under test, so each make returns
 * a fake_device rather than reaching a real amplifier. Each device made is appended to `made`
 * under `mutex`, because makers may run on several threads at once. The Mirel maker returns null
 * for a malformed name or class, then runs the test's hook, tracks how many makes overlap and
 * sleeps for the configured delay. The Tesira maker copies a listed server's expected login and
 * replays a stored login. made_for looks a device up by its made_from text.
 */
#include "tests/operations/fake_device.h"

#include <cctype>
#include <thread>

namespace tovo_test {

namespace {

// Accepts exactly eight hex digits, a colon, then eight more hex digits, in either letter case;
// any other length or separator fails.
bool is_device_name(const std::string &name) {
    if (name.size() != 17 || name[8] != ':')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (i != 8 && !std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Rejects empty text and any sign or space, so "-5" and "+5" both fail.
bool is_decimal(const std::string &text) {
    if (text.empty())
        return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

} // namespace

orv::device_makers fake_devices::makers() {
    orv::device_makers makers;
    makers.make_mirel =
        [this](const std::string &name,
               const std::string &module_class) -> std::shared_ptr<orv::amp::device> {
        // A refused make returns null before the hook, the counters or `made` are touched.
        if (!is_device_name(name) || !is_decimal(module_class))
            return nullptr;
        if (before_mirel_make)
            before_mirel_make();
        // Raises the high-water mark when needed. A failed compare_exchange_weak reloads `most`,
        // so the loop ends once this value or a larger one is stored.
        const int making = ++mirel_making;
        for (int most = most_mirel_making; making > most;)
            most_mirel_making.compare_exchange_weak(most, making);
        // The sleep happens while this make is still counted, so makes that overlap show up in
        // most_mirel_making.
        std::this_thread::sleep_for(mirel_make_delay);
        --mirel_making;
        auto device = std::make_shared<fake_device>();
        if (mirel_silent)
            device->count_unanswered();
        // This is the key made_for matches, as "mirel <name> <class>".
        device->made_from = "mirel " + name + " " + module_class;
        device->version = version;
        std::lock_guard lock(mutex);
        made.push_back(device);
        return device;
    };
    makers.make_tesira = [this](const std::string &address, const std::string &tag,
                                const orv::tesira_login_hooks &hooks) {
        auto device = std::make_shared<fake_device>();
        device->made_from = "tesira " + address + " " + tag;
        device->version = tesira_version;
        // With the default tesira_version of 19, a Tesira device meets its own minimum exactly.
        device->minimum = 19.0f;
        device->login_hooks = hooks;
        // Only addresses listed in `servers` ask for a login; any other device's is_connected
        // depends on its offline state alone.
        if (const auto found = servers.find(address); found != servers.end()) {
            device->wants_login = true;
            device->banner = found->second.banner;
            device->accepted_user = found->second.user;
            device->accepted_password = found->second.password;
            // As a real connection would when the server prompts.
            if (hooks.stored_login)
                if (const auto stored = hooks.stored_login(device->banner))
                    device->set_login(stored->user, stored->password);
        }
        std::lock_guard lock(mutex);
        made.push_back(device);
        return device;
    };
    makers.discover = [this] { return amplifiers; };
    makers.set_network_interface = [this](const std::string &address) {
        interfaces_set.push_back(address);
    };
    return makers;
}

// Returns the first match in making order, or null if none matches.
std::shared_ptr<fake_device> fake_devices::made_for(const std::string &what) const {
    for (const auto &device : made)
        if (device->made_from == what)
            return device;
    return nullptr;
}

} // namespace tovo_test
