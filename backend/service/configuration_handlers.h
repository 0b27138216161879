#pragma once
// The request handlers of the configuration: import, project save and the
// working-copy load queued at start.
#include "backend/model/model.h"

namespace orv {

class api;

// "import_config"/"wait": installs the request's `data` (a configuration
// text or "empty configuration"); "fail" without `data` or when refused.
// `data` is emptied once read. Pages get "sigwaitdone" before the request's
// own write-back.
void handle_import_config(model &request, api &service);
// "export_config"/"wait": project save; `export_result` holds the code,
// "done" for a save and for an existing file that was not overwritten.
void handle_export_config(model &request, api &service);
// "load_working_copy"/"wait": loads the configuration file (the template on
// first start) and refreshes the network interface settings.
void handle_load_working_copy(model &request, api &service);

} // namespace orv
