#include "operations/device_handlers.h"

#include "backend/service/api.h"
#include "backend/service/settings.h"
#include "common/logger.h"
#include "common/strings.h"
#include "devices/device.h"
#include "devices/tesira_device.h"
#include "operations/device_registry.h"
#include "operations/tesira_xml.h"

#include <charconv>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

namespace {

void set_outcome(model &request, std::uint32_t code) {
    request.set("status", code == 0 ? "done" : "fail");
}

// Request texts go into the log escaped and at most 2 KiB long.
std::string loggable(const std::string &text) {
    constexpr std::size_t limit = 2048;
    if (text.size() <= limit)
        return escape_control_characters(text);
    return escape_control_characters(text.substr(0, limit)) + "... (" +
           std::to_string(text.size()) + " bytes)";
}

std::optional<long long> read_integer(const model &request, const char *name, long long low,
                                      long long high) {
    const std::string *text = request.find(name);
    if (!text)
        return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// The registered device of the request's `device_id`; null (logged) when the
// request names none.
std::shared_ptr<amp::device> request_device(const model &request, api &service) {
    std::shared_ptr<amp::device> device;
    const std::string *key = request.find("device_id");
    if (!key || find_device(service, *key, device) != 0) {
        log_message("No device registered for request " +
                    loggable(request.get_string_or("method", "")) + " (device_id " +
                    loggable(key ? *key : std::string("missing")) + ")");
        return nullptr;
    }
    return device;
}

// The common shape: look the device up, run the operation, record the code.
void run_on_device(
    model &request, api &service,
    const std::function<std::uint32_t(const std::shared_ptr<amp::device> &)> &operation) {
    const std::shared_ptr<amp::device> device = request_device(request, service);
    set_outcome(request, device ? operation(device) : 1);
}

// A request whose operation this program does not carry: it ends "fail"
// rather than waiting for ever.
void not_available(model &request, const char *operation) {
    log_message(std::string("Request ") + loggable(request.get_string_or("method", "")) +
                " failed: " + operation + " is not available");
    request.set("status", "fail");
}

// A Tesira amplifier resets only after its guard code is written, a code
// the installation sets in settings row 1 (see tesira_device.h for its
// form). It is read at each reset, so a changed setting needs no rebuild of
// the devices; a device without it refuses the reset and says why.
void hand_over_soft_reset_guard(amp::device &device, api &service) {
    auto *tesira = dynamic_cast<amp::tesira_device *>(&device);
    if (!tesira)
        return;
    const std::string setting =
        get_settings(service).get_string_or(amp::tesira_soft_reset_guard_setting, "");
    if (!tesira->set_soft_reset_guard(setting) && !setting.empty())
        log_message(std::string("The setting ") + amp::tesira_soft_reset_guard_setting +
                    " is not two 32-bit numbers: " + loggable(setting));
}

} // namespace

void handle_factory_reset(model &request, api &service) {
    // The frame is checked before the amplifier is reset: a request that
    // cannot record the reset must not make one.
    const std::optional<long long> frame_id = read_integer(request, "frame_id", 1, INT_MAX);
    if (!frame_id) {
        log_message("factory_reset: missing or malformed frame_id");
        request.set("status", "fail");
        return;
    }
    run_on_device(request, service, [&](const std::shared_ptr<amp::device> &device) {
        hand_over_soft_reset_guard(*device, service);
        const std::uint32_t code = device->soft_reset();
        if (code != 0)
            return code;
        const std::string frame_text = std::to_string(*frame_id);
        generic_model &channels = service.get_generic_model("channels");
        for (const model &channel : channels.find_all("frame_id", frame_text)) {
            model change(channel.id);
            change.set("last_calibrated", "none");
            service.transaction_queue.push(table_update(channels, std::move(change)));
        }
        model frame(static_cast<int>(*frame_id));
        frame.set("synced", "false");
        service.transaction_queue.push(
            table_update(service.get_generic_model("frames"), std::move(frame)));
        return std::uint32_t{0};
    });
}

void handle_assoc_select(model &request, api &) {
    not_available(request, "front-panel selection");
}

void handle_calibrate(model &request, api &service) {
    if (!request_device(request, service)) {
        request.set("status", "fail");
        return;
    }
    if (request.get_string_or("calibration_type", "ptg2") == "ptg2")
        not_available(request, "pilot-tone calibration");
    else
        not_available(request, "impedance sweep");
}

void handle_set_power_status(model &request, api &service) {
    log_message("setting power status: " + loggable(request.get_string_or("power_status", "")));
    const std::optional<long long> state = read_integer(request, "power_status", 0, INT_MAX);
    if (!state) {
        request.set("status", "fail");
        return;
    }
    run_on_device(request, service, [&](const std::shared_ptr<amp::device> &device) {
        return device->set_power(static_cast<unsigned>(*state));
    });
}

void handle_export_tesira(model &request, api &service) {
    const std::string *path = request.find("output_path");
    set_outcome(request, path && export_tesira_xml(service, *path) ? 0 : 1);
}

void handle_import_tesira(model &request, api &service) {
    const std::string *path = request.find("input_path");
    set_outcome(request, path ? import_tesira_xml(service, *path) : 1);
    service.broadcast_message("sigupdate");
}

void handle_assoc_tesira(model &request, api &service) {
    const std::string *address = request.find("server_address");
    const std::string *tag = request.find("instance_tag");
    set_outcome(request, address && tag ? assoc_tesira_server(service, *address, *tag) : 1);
    service.broadcast_message("sigupdate");
}

void handle_put_lms(model &request, api &service) {
    if (!request_device(request, service)) {
        request.set("status", "fail");
        return;
    }
    not_available(request, "writing load-monitoring data");
}

} // namespace orv
