#pragma once
// The handler table of the backend: which handler runs a request, by its
// (method, status) pair. Assembled here, where the configuration handlers of
// the service and the device operations are both visible.
#include "backend/service/request_handler.h"

namespace orv {

// Built once on first use and unchanged afterwards. The entries keep the
// table's fixed order; device handlers are listed once their operations are
// part of the program, and until then their requests stay "wait".
const request_handler_table &backend_request_handler_table();

} // namespace orv
