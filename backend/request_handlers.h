#pragma once
// The handler table of the backend: which handler runs a request, by its
// (method, status) pair. Assembled here, where the configuration handlers of
// the service and the device operations are both visible.
#include "backend/service/request_handler.h"

namespace orv {

// Built once on first use and unchanged afterwards, in the table's fixed
// order: 24 entries, 21 of them the device operations'.
const request_handler_table &backend_request_handler_table();

} // namespace orv
