#include "backend/service/configuration_handlers.h"

#include "backend/service/api.h"
#include "backend/service/project_files.h"
#include "backend/service/settings.h"

#include "common/logger.h"

namespace orv {

void handle_import_config(model &request, api &service) {
    model entry = request;
    if (!request.has("data")) {
        request.set("status", "fail");
    } else {
        const import_result result = import_configuration(request.get_string("data"), service);
        request.set("status", result == import_result::imported ? "done" : "fail");
        // The write-back of this request needs its row; keep it there whatever
        // happened to `requests` meanwhile.
        service.get_generic_model("requests").insert_if_absent(entry);
    }
    log_message("sending sigwaitdone");
    service.broadcast_message("sigwaitdone");
}

void handle_export_config(model &request, api &service) {
    const export_result result = save_project(request, service);
    request.set("export_result", static_cast<int>(result));
    request.set("status", result == export_result::saved || result == export_result::file_exists
                              ? "done"
                              : "fail");
}

void handle_load_working_copy(model &request, api &service) {
    service.load_data_model_locked(true);
    service.working_copy_loaded = true;
    const std::string wanted = get_settings(service).get_string_or("selected_interface", "");
    update_network_interface_settings(service, wanted);
    request.set("status", "done");
    service.broadcast_message("working_copy_loaded");
}

} // namespace orv
