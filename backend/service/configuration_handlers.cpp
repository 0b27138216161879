#include "backend/service/configuration_handlers.h"

#include "backend/service/api.h"
#include "backend/service/project_files.h"
#include "backend/service/settings.h"

#include "common/logger.h"

namespace orv {

void handle_import_config(model &request, api &service) {
    if (!request.has("data")) {
        request.set("status", "fail");
    } else {
        // The text is the whole project. Taken out of the request, it is in
        // neither the row kept for the write-back nor the status event every
        // page receives: a large project would pass a page's queue bound and
        // drop the page that is waiting for that very event.
        const std::string text = request.get_string("data");
        request.set("data", "");
        model entry = request;
        const import_result result = import_configuration(text, service);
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
