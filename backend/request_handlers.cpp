#include "backend/request_handlers.h"

#include "backend/service/configuration_handlers.h"
#include "operations/device_handlers.h"
#include "operations/frame_handlers.h"
#include "operations/registry_handlers.h"
#include "operations/sync_copies.h"
#include "operations/sync_transaction.h"

namespace orv {

namespace {

// The working copy at start. No request of the loaded project names a copy
// that a "get" sync of an earlier run left behind: those go now.
void load_working_copy(model &request, api &service) {
    handle_load_working_copy(request, service);
    remove_unclaimed_sync_copies(service);
}

request_handler_table make_table() {
    // The table's fixed order: the device operations' entries around the
    // three of the configuration.
    return {
        {"sync", "start", handle_sync_start},
        {"sync", "wait", handle_sync_wait},
        {"sync", "rollback", handle_sync_rollback},
        {"sync", "cancel", handle_sync_rollback},
        {"factory_reset", "wait", handle_factory_reset},
        {"get_monitor", "wait", handle_frame_io},
        {"get", "wait", handle_frame_io},
        {"put", "wait", handle_frame_io},
        {"put_diffs", "wait", handle_put_diffs},
        {"assoc", "wait", handle_assoc},
        {"assoc_select", "wait", handle_assoc_select},
        {"dissoc", "wait", handle_dissoc},
        {"refresh", "wait", handle_refresh},
        {"calibrate", "wait", handle_calibrate},
        {"set_power_status", "wait", handle_set_power_status},
        {"set_mute", "wait", handle_set_mute},
        {"export_tesira", "wait", handle_export_tesira},
        {"import_tesira", "wait", handle_import_tesira},
        {"assoc_tesira", "wait", handle_assoc_tesira},
        {"import_config", "wait", handle_import_config},
        {"export_config", "wait", handle_export_config},
        {"load_working_copy", "wait", load_working_copy},
        {"put_lms", "wait", handle_put_lms},
        {"login", "wait", handle_login},
    };
}

} // namespace

const request_handler_table &backend_request_handler_table() {
    static const request_handler_table table = make_table();
    return table;
}

} // namespace orv
