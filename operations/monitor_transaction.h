#pragma once
// The monitoring sync that the monitor thread queues once a second: one
// `get_monitor` frame request per associated frame, and the sync request
// waiting (requeued) until none of them waits any more.
#include "backend/model/generic_model.h"
#include "backend/model/model.h"

#include <string>

namespace orv {

class api;

// A new random transaction id.
std::string new_transaction_id();

// Sets `status` "wait", `transaction_id`, `timestamp` and `requeue` "true",
// then schedules the frame requests (frames not bound to a device, and
// frames with `frame_excluded` "1", get none).
void start_monitor_transaction(model &request, api &service);

// Requeues the sync while a frame request of its transaction still waits;
// then "fail" when one of them failed, else "done", and `transaction_time`.
void wait_monitor_transaction(model &request, api &service);

// No request of the transaction (other than the sync itself) still waits.
bool finished(const generic_model &requests, const std::string &transaction_id);
// A request of the transaction (other than the sync itself) failed.
bool failed(const generic_model &requests, const std::string &transaction_id);

} // namespace orv
