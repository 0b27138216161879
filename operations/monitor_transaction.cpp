/*
 * Starts and finishes a monitoring sync. The start step stamps the sync request and schedules one
 * `get_monitor` request for each eligible frame, all under one fresh transaction id. The sync is
 * then requeued until a scan of the `requests` table finds none of those requests still in "wait".
 * Both finished and failed scan through transaction_request_with_status, which skips rows whose
 * method is "sync", so the sync row never counts toward its own result.
 */
#include "operations/monitor_transaction.h"

#include "backend/model/model_compare.h"
#include "backend/service/api.h"

#include <mutex>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace orv {

namespace {

bool transaction_request_with_status(const generic_model &requests,
                                     const std::string &transaction_id, const char *status) {
    bool found = false;
    requests.for_each([&](const model &row) {
        if (row.equals("transaction_id", transaction_id) && !row.equals("method", "sync") &&
            row.equals("status", status))
            found = true;
        // Returning false stops for_each, so the scan ends at the first matching row.
        return !found;
    });
    return found;
}

void schedule_frame_request(api &service, const model &frame, const std::string &transaction_id) {
    // If every frame is skipped, no request carries the id, and the first wait finds the
    // transaction finished.
    if (frame.equals("frame_excluded", "1") || !is_associated(frame))
        return;
    model request;
    request.set("frame_id", std::to_string(frame.id));
    request.set("device_id", frame.get_string("device_id"));
    request.set("channels", frame.get_string_or("channels", ""));
    request.set("method", "get_monitor");
    request.set("transaction_id", transaction_id);
    service.schedule_request(std::move(request));
}

} // namespace

std::string new_transaction_id() {
    static std::mutex generator_mutex;
    // There is one generator for the whole process, and it keeps state between calls, so the mutex
    // lets only one caller draw from it at a time.
    static boost::uuids::random_generator generator;
    std::lock_guard lock(generator_mutex);
    return boost::uuids::to_string(generator());
}

void start_monitor_transaction(model &request, api &service) {
    const std::string transaction_id = new_transaction_id();
    request.set("status", "wait");
    request.set("transaction_id", transaction_id);
    // This stamp is the base for `transaction_time`: a sync started at 100 and found finished at
    // 103 records "3".
    request.set("timestamp", std::to_string(service.now_seconds()));
    request.set("requeue", "true");
    // The frames are copied first: no table lock is held while requests are
    // scheduled (which takes the `requests` lock and the queue's).
    std::vector<model> frames;
    {
        std::lock_guard lock(service.model_mutex);
        frames = service.get_generic_model("frames").get_all();
    }
    for (const model &frame : frames)
        schedule_frame_request(service, frame, transaction_id);
}

void wait_monitor_transaction(model &request, api &service) {
    const std::string transaction_id = request.get_string("transaction_id");
    const generic_model &requests = service.get_generic_model("requests");
    // A failed request does not end the sync early; the sync waits until no request is left in
    // "wait".
    if (!finished(requests, transaction_id)) {
        request.set("requeue", "true");
        return;
    }
    request.set("status", failed(requests, transaction_id) ? "fail" : "done");
    request.set("transaction_time",
                std::to_string(service.now_seconds() - request.get<long>("timestamp")));
}

bool finished(const generic_model &requests, const std::string &transaction_id) {
    // This is also true when no request carries the id at all.
    return !transaction_request_with_status(requests, transaction_id, "wait");
}

bool failed(const generic_model &requests, const std::string &transaction_id) {
    return transaction_request_with_status(requests, transaction_id, "fail");
}

} // namespace orv
