#include "backend/request_handlers.h"

#include "backend/service/configuration_handlers.h"
#include "operations/frame_handlers.h"
#include "operations/registry_handlers.h"

namespace orv {

namespace {

request_handler_table make_table() {
    // In table order:
    //  1-4   sync start / wait / rollback / cancel      (device operations)
    //  5     factory_reset                              (device operations)
    //  6-8   get_monitor, get, put                      (device operations)
    //  9-16  put_diffs, assoc, assoc_select, dissoc, refresh, calibrate,
    //        set_power_status, set_mute                 (device operations)
    //  17-19 export_tesira, import_tesira, assoc_tesira (device operations)
    //  20-22 the configuration handlers below
    //  23-24 put_lms, login                             (device operations)
    return {
        {"sync", "start", handle_sync_start},
        {"sync", "wait", handle_sync_wait},
        {"get_monitor", "wait", handle_frame_io},
        {"get", "wait", handle_frame_io},
        {"put", "wait", handle_frame_io},
        {"put_diffs", "wait", handle_put_diffs},
        {"assoc", "wait", handle_assoc},
        {"dissoc", "wait", handle_dissoc},
        {"refresh", "wait", handle_refresh},
        {"set_mute", "wait", handle_set_mute},
        {"import_config", "wait", handle_import_config},
        {"export_config", "wait", handle_export_config},
        {"load_working_copy", "wait", handle_load_working_copy},
        {"login", "wait", handle_login},
    };
}

} // namespace

const request_handler_table &backend_request_handler_table() {
    static const request_handler_table table = make_table();
    return table;
}

} // namespace orv
