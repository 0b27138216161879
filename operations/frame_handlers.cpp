#include "operations/frame_handlers.h"

#include "backend/service/api.h"
#include "common/logger.h"
#include "operations/device_registry.h"
#include "operations/frame_reading.h"
#include "operations/frame_transfer.h"
#include "operations/monitoring.h"
#include "operations/request_status.h"

#include <cstdint>
#include <memory>

namespace orv {

namespace {

// The device that serves the request's frame; when none does, null and the
// request finished: "fail", or "done" for a monitor pass that finds the
// devices being rebuilt. A monitor pass does not wait for a rebuild (any
// other request does): its frame is left out of this round, rows unchanged,
// as when another operation holds the amplifier.
std::shared_ptr<amp::device> find_frame_device_or_finish(model &request, api &service) {
    const bool monitor_pass = request.equals("method", "get_monitor");
    std::shared_ptr<amp::device> device;
    switch (find_frame_device(service, request,
                              monitor_pass ? rebuild_wait::skip : rebuild_wait::wait, device)) {
    case frame_device::found:
        return device;
    case frame_device::rebuilding:
        if (monitor_pass) {
            log_debug("monitor pass skipped: the devices are being rebuilt");
            request.set("status", "done");
            return nullptr;
        }
        break;
    case frame_device::not_served:
        break;
    }
    request.set("status", "fail");
    return nullptr;
}

} // namespace

void handle_frame_io(model &request, api &service) {
    const std::shared_ptr<amp::device> device = find_frame_device_or_finish(request, service);
    if (!device)
        return;
    const std::string &method = request.get_string("method");
    if (method == "get") {
        const std::uint32_t code = run_showing_silence(
            device, request, service, [&] { return get_frame(device, request, service); });
        set_status_by_code(request, code);
        if (code == 0)
            service.broadcast_message("sigupdate");
    } else if (method == "get_monitor") {
        set_status_by_code(request, fetch_monitor_data(device, request, service));
    } else {
        set_status_by_code(request, run_showing_silence(device, request, service, [&] {
                               return put_frame(device, request, service);
                           }));
    }
}

void handle_put_diffs(model &request, api &service) {
    const std::shared_ptr<amp::device> device = find_frame_device_or_finish(request, service);
    if (!device)
        return;
    set_status_by_code(request, run_showing_silence(device, request, service, [&] {
                           return write_diffs(device, request, service);
                       }));
}

void handle_set_mute(model &request, api &service) {
    log_message("mute channel " + log_excerpt(request.get_string_or("mute", "")));
    const std::shared_ptr<amp::device> device = find_frame_device_or_finish(request, service);
    if (!device)
        return;
    set_status_by_code(request, run_showing_silence(device, request, service, [&] {
                           return set_channel_mute(device, request, service);
                       }));
}

} // namespace orv
