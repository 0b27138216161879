#pragma once
// Removing finished monitoring syncs from `requests`.
#include "backend/model/generic_model.h"

namespace orv {

// Erases every finished ("done" or "fail") monitoring sync that carries a
// `transaction_id`, together with every request of that transaction but those
// still waiting, and every monitor pass ("get_monitor") that has ended. A
// pass still running stays until a later call. Each step takes the table lock
// on its own; a row added meanwhile is judged at the next call.
void gc_requests(generic_model &requests);

} // namespace orv
