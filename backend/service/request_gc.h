#pragma once
// Removing finished monitoring syncs from `requests`.
#include "backend/model/generic_model.h"

#include <functional>

namespace orv {

// Whether the request with this id runs (`api::request_is_running`).
using request_runs = std::function<bool(int id)>;

// Erases every finished ("done" or "fail") monitoring sync that carries a
// `transaction_id`, together with every request of that transaction, and
// every monitor pass ("get_monitor") whose round no longer runs. Only a pass
// that still runs ("wait", and `runs` says so) stays until a later call: a
// row a page registered and never started goes with its round. Each step
// takes the table lock on its own; a row added meanwhile is judged at the
// next call.
void gc_requests(generic_model &requests, const request_runs &runs);

} // namespace orv
