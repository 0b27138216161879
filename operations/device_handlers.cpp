#include "operations/device_handlers.h"

#include "backend/service/api.h"
#include "backend/service/request_dispatcher.h"
#include "backend/service/settings.h"
#include "common/logger.h"
#include "common/strings.h"
#include "devices/device.h"
#include "devices/mirel_device.h"
#include "devices/tesira_device.h"
#include "operations/device_registry.h"
#include "operations/frame_association.h"
#include "operations/impedance_sweep.h"
#include "operations/monitoring.h"
#include "operations/pilot_tone_calibration.h"
#include "operations/request_status.h"
#include "operations/tesira_xml.h"

#include <charconv>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv {

namespace {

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

// The device that serves the request's frame, waiting for a rebuild that is
// owed; null (logged) when none does.
std::shared_ptr<amp::device> wait_for_frame_device(const model &request, api &service) {
    std::shared_ptr<amp::device> device;
    return find_frame_device(service, request, rebuild_wait::wait, device) == frame_device::found
               ? device
               : nullptr;
}

// The common shape: look the device up, run the operation, record the code.
// An amplifier found silent on the way shows offline at once.
void run_on_device(
    model &request, api &service,
    const std::function<std::uint32_t(const std::shared_ptr<amp::device> &)> &operation) {
    const std::shared_ptr<amp::device> device = wait_for_frame_device(request, service);
    set_status_by_code(request, device ? run_showing_silence(device, request, service,
                                                             [&] { return operation(device); })
                                       : 1);
}

// Front-panel selection: a budget of queries 10 ms apart, shared out among
// the candidates, and a deadline besides, so that candidates that do not
// answer (each query then waits out its retries) cannot stretch the wait.
constexpr int selection_query_budget = 1000;
constexpr std::chrono::milliseconds selection_query_spacing{10};
constexpr std::chrono::seconds selection_deadline{12};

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
                    " is not two 32-bit numbers: " + log_excerpt(setting));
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
        std::uint32_t code = 0;
        {
            // A reset in the middle of a get, put or calibration would spoil it.
            std::lock_guard lock(device->device_mutex);
            hand_over_soft_reset_guard(*device, service);
            code = device->soft_reset();
        }
        if (code != 0)
            return code;
        const std::string frame_text = std::to_string(*frame_id);
        generic_model &channels = service.get_generic_model("channels");
        for (const model &channel : channels.find_all("frame_id", frame_text)) {
            model change(channel.id);
            change.set("last_calibrated", "none");
            service.transaction_queue.push(table_update(channels, std::move(change), request.id));
        }
        model frame(static_cast<int>(*frame_id));
        frame.set("synced", "false");
        service.transaction_queue.push(
            table_update(service.get_generic_model("frames"), std::move(frame), request.id));
        return std::uint32_t{0};
    });
}

void handle_assoc_select(model &request, api &service) {
    const std::optional<long long> frame_id = read_integer(request, "frame_id", 1, INT_MAX);
    const std::string *device_ids = request.find("device_id");
    const std::string *with_ids = request.find("with");
    if (!frame_id || !device_ids || !with_ids) {
        log_message("assoc_select: frame_id, device_id and with are required");
        request.set("status", "fail");
        return;
    }
    std::vector<std::string> names;
    split_string(*device_ids, names, ",");
    std::vector<std::string> with_texts;
    split_string(*with_ids, with_texts, ",");
    std::vector<int> with;
    for (const std::string &text : with_texts) {
        const std::optional<int> id = parse_row_id(text);
        if (!id) {
            log_message("assoc_select: with names no frame: " + log_excerpt(text));
            request.set("status", "fail");
            return;
        }
        with.push_back(*id);
    }
    if (names.size() != with.size() || names.empty() ||
        names.size() > static_cast<std::size_t>(selection_query_budget)) {
        log_message("assoc_select: " + std::to_string(names.size()) + " devices for " +
                    std::to_string(with.size()) + " frames");
        request.set("status", "fail");
        return;
    }

    // Only registered Mirel amplifiers have a front panel to select on, and
    // only through a device that serves the frame standing for them.
    std::vector<std::shared_ptr<amp::mirel_device>> candidates;
    for (std::size_t k = 0; k < names.size(); ++k) {
        model candidate;
        candidate.set("method", "assoc_select");
        candidate.set("device_id", names[k]);
        candidate.set("frame_id", std::to_string(with[k]));
        std::shared_ptr<amp::device> device;
        if (!names[k].empty() && find_frame_device(service, candidate, rebuild_wait::wait,
                                                   device) == frame_device::found)
            candidates.push_back(std::dynamic_pointer_cast<amp::mirel_device>(device));
        else
            candidates.push_back(nullptr);
    }
    // A selection made before this request must not count: read it away.
    for (const auto &candidate : candidates) {
        bool selected = false;
        if (candidate)
            candidate->get_is_selected(selected);
    }

    const int passes = selection_query_budget / static_cast<int>(candidates.size());
    const auto deadline = std::chrono::steady_clock::now() + selection_deadline;
    for (int pass = 0; pass < passes; ++pass) {
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (!candidates[k])
                continue;
            if (std::chrono::steady_clock::now() >= deadline) {
                log_message("assoc_select: no amplifier was selected in time");
                request.set("status", "fail");
                return;
            }
            bool selected = false;
            if (candidates[k]->get_is_selected(selected) && selected) {
                if (associate_frames(static_cast<int>(*frame_id), with[k], service, &request) ==
                    0) {
                    request.set("status", "done");
                    return;
                }
                // The wait may have outlived a load, which took the frames
                // the request names with it: no later selection counts.
                if (service.made_before_last_load(request.id)) {
                    request.set("status", "fail");
                    return;
                }
            }
            std::this_thread::sleep_for(selection_query_spacing);
        }
    }
    request.set("status", "fail");
}

void handle_calibrate(model &request, api &service) {
    const bool pilot_tones = request.get_string_or("calibration_type", "ptg2") == "ptg2";
    run_on_device(request, service, [&](const std::shared_ptr<amp::device> &device) {
        return pilot_tones ? calibrate_ptg2(device, request, service)
                           : perform_impedance_sweep(device, request, service);
    });
}

void handle_set_power_status(model &request, api &service) {
    log_message("setting power status: " + log_excerpt(request.get_string_or("power_status", "")));
    const std::optional<long long> state = read_integer(request, "power_status", 0, INT_MAX);
    if (!state) {
        request.set("status", "fail");
        return;
    }
    run_on_device(request, service, [&](const std::shared_ptr<amp::device> &device) {
        std::lock_guard lock(device->device_mutex);
        return device->set_power(static_cast<unsigned>(*state));
    });
}

void handle_export_tesira(model &request, api &service) {
    const std::string *path = request.find("output_path");
    set_status_by_code(request, path && export_tesira_xml(service, *path) ? 0 : 1);
}

void handle_import_tesira(model &request, api &service) {
    const std::string *path = request.find("input_path");
    set_status_by_code(request, path ? import_tesira_xml(service, *path) : 1);
    service.broadcast_message("sigupdate");
}

void handle_assoc_tesira(model &request, api &service) {
    const std::string *address = request.find("server_address");
    const std::string *tag = request.find("instance_tag");
    set_status_by_code(request, address && tag ? assoc_tesira_server(service, *address, *tag) : 1);
    service.broadcast_message("sigupdate");
}

void handle_put_lms(model &request, api &service) {
    run_on_device(request, service, [&](const std::shared_ptr<amp::device> &device) {
        return write_lms_data(device, request, service);
    });
}

} // namespace orv
