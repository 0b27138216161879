// The service's worker threads: eight processing threads, the monitoring
// lane's threads, the transactor and the monitor. Bad input never stops them:
// each request, write-back and monitor cycle catches its own std::exception.
// Only something that is not a std::exception ends a thread, and that stops
// the service (quit).
#include "backend/service/api.h"
#include "backend/service/late_round.h"
#include "backend/service/monitoring_pace.h"
#include "backend/service/request_dispatcher.h"
#include "backend/service/request_gc.h"

#include "common/free_memory.h"
#include "common/logger.h"

#include <chrono>
#include <exception>
#include <string>

namespace orv {

namespace {

constexpr std::size_t processing_thread_count = 8;
// The most finished requests the transactor keeps before erasing them.
constexpr std::size_t finish_batch_limit = 256;

// The monitoring sync that holds the next round back: the first found, with
// its status. Only a sync that runs counts: a row a page registered and never
// started would hold back every round.
struct pending_sync {
    int id = 0;
    std::string status;
};

// The walk holds the `requests` lock only briefly.
pending_sync pending_monitor_sync(const generic_model &requests, const request_runs &runs) {
    pending_sync found;
    requests.for_each([&](const model &row) {
        if (row.equals("direction", "get_monitor") &&
            (row.equals("status", "start") || row.equals("status", "wait")) && runs(row.id)) {
            found.id = row.id;
            found.status = row.get_string("status");
            return false;
        }
        return true;
    });
    return found;
}

std::string lane_state(const request_lane &lane) {
    return std::to_string(lane.threads()) + " threads, " + std::to_string(lane.queued()) +
           " queued";
}

} // namespace

void api::start_threads() {
    threads_.resize(processing_thread_count + 2);
    start_missing_threads();
    monitoring_lane_.start([this](model &request) { run_monitoring_request(request); });
    retry_lane_.start([this](model &request) { run_monitoring_request(request); });
}

void api::start_missing_threads() {
    if (quit_flag)
        return;
    // Slots in the order stop() relies on: the processing threads, the
    // transactor (second to last), the monitor thread (last).
    const std::size_t transactor = processing_thread_count;
    for (std::size_t slot = 0; slot < threads_.size(); ++slot) {
        if (threads_[slot].joinable())
            continue;
        if (slot < transactor)
            threads_[slot] = service_threads_.start([this] { processing_thread(); });
        else if (slot == transactor)
            threads_[slot] = service_threads_.start([this] { transactor_thread(); });
        else
            threads_[slot] = service_threads_.start([this] { monitor_thread(); });
        if (!threads_[slot].joinable())
            return; // none to be had now: the next turn tries again
    }
}

void api::run_request(model &request, const std::string &tid) {
    const bool carried_large_body = holds_oversized_value(request);
    try {
        dispatch_request(handlers_, request, *this);
    } catch (const std::exception &e) {
        log_message(tid + "|> Request " + log_excerpt(request.get_string_or("method", "")) +
                    " (id " + std::to_string(request.id) + ") failed: " + log_excerpt(e.what()));
        request.set("status", "fail");
        request.erase("requeue");
    }
    drop_oversized_values(request);
    if (!requests_)
        throw generic_model_not_found();
    transaction_queue.push(table_update::run_result(*requests_, std::move(request)));
    // Its copies and what its handler made of it (an import parses the whole
    // project) are freed by now, in the arenas of the threads that made them.
    if (carried_large_body)
        give_back_free_memory();
}

void api::processing_thread() {
    const std::string tid = thread_id_string();
    log_message(tid + "|> Starting processing thread");
    try {
        model request;
        while (request_queue.pop(request)) {
            run_request(request, tid);
            request = model();
        }
        log_message(tid + "|> Quit signal received, exiting processing thread...");
    } catch (...) {
        log_message(tid + "|> Unhandled exception in processing thread! Exiting!");
        quit();
    }
}

void api::run_monitoring_request(model &request) {
    // The lane's threads start as the work needs them and run one request
    // per call; each names itself once, as the processing threads do.
    thread_local const std::string tid = [] {
        const std::string id = thread_id_string();
        log_message(id + "|> Starting monitoring thread");
        return id;
    }();
    try {
        run_request(request, tid);
    } catch (...) {
        log_message(tid + "|> Unhandled exception in monitoring thread! Exiting!");
        quit();
    }
}

void api::transactor_thread() {
    const std::string tid = thread_id_string();
    log_message(tid + "|> Starting transactor thread");
    try {
        // Finished requests leave `requests` together once the queue holds
        // no more write-backs (or the batch is full): one lock for a burst
        // instead of one each. Any other write-back first lets the burst go,
        // so the pages hear of every change in the order the queue held them.
        std::vector<table_update> finished;
        finished.reserve(finish_batch_limit);
        const auto finish = [&] {
            try {
                finish_requests(finished);
            } catch (const std::exception &e) {
                log_message(tid + "|> Finishing " + std::to_string(finished.size()) +
                            " requests failed: " + log_excerpt(e.what()));
                finished.clear();
            }
        };
        table_update update;
        while (transaction_queue.pop(update)) {
            const std::string &table = update.table->name();
            const int id = update.row.id;
            try {
                if (is_finished_request(update)) {
                    finished.push_back(std::move(update));
                    autosave_if_due();
                } else {
                    finish();
                    write_back(std::move(update), true);
                }
            } catch (const std::exception &e) {
                log_message(tid + "|> Write-back to " + table + " (id " + std::to_string(id) +
                            ") failed: " + log_excerpt(e.what()));
            }
            if (!finished.empty() &&
                (finished.size() >= finish_batch_limit || transaction_queue.looks_empty()))
                finish();
        }
        finish();
        log_message(tid + "|> Quit signal received, exiting transactor...");
    } catch (...) {
        log_message(tid + "|> Unhandled exception in transactor thread! Exiting!");
        quit();
    }
}

void api::monitor_thread() {
    const std::string tid = thread_id_string();
    log_message(tid + "|> Starting monitor thread");
    try {
        using clock = std::chrono::steady_clock;
        generic_model &requests = get_generic_model("requests");
        const request_runs runs = [this](int id) { return request_is_running(id); };
        // The first cycle runs at once.
        clock::time_point next_round = clock::now();
        late_round lateness;
        for (;;) {
            if (quit_flag) {
                log_message(tid + "|> Quit signal received, exiting monitoring thread...");
                return;
            }
            std::chrono::milliseconds pause = monitor_look_again;
            try {
                const clock::time_point now = clock::now();
                if (now < next_round) {
                    pause = std::chrono::ceil<std::chrono::milliseconds>(next_round - now);
                } else if (const pending_sync pending = pending_monitor_sync(requests, runs);
                           pending.id != 0) {
                    lateness.held_by(pending.id, pending.status);
                    lateness.looked(clock::now() - now);
                } else {
                    gc_requests(requests, runs);
                    const clock::time_point queued = clock::now();
                    lateness.looked(queued - now);
                    if (queued - next_round > monitoring_round_late_log)
                        log_message(
                            tid + "|> " +
                            lateness.line(queued - next_round, queued,
                                          "monitoring lane: " + lane_state(monitoring_lane_) +
                                              "; retry lane: " + lane_state(retry_lane_) +
                                              "; write-backs waiting: " +
                                              std::to_string(transaction_queue.size())));
                    model sync;
                    sync.set("method", "sync");
                    sync.set("status", "start");
                    sync.set("direction", "get_monitor");
                    lateness.queued(schedule_request(std::move(sync)), queued);
                    next_round = now + monitor_cycle;
                    pause = monitor_cycle;
                }
            } catch (const std::exception &e) {
                log_message(tid + "|> Monitor cycle failed: " + log_excerpt(e.what()));
                next_round = clock::now() + monitor_cycle;
                pause = monitor_cycle;
            }
            const clock::time_point pause_end = clock::now() + pause;
            pause_monitor(pause);
            lateness.woke(clock::now() - pause_end);
        }
    } catch (...) {
        log_message(tid + "|> Unhandled exception in monitor-thread! Exiting!");
        quit();
    }
}

void api::pause_monitor(std::chrono::milliseconds duration) {
    std::unique_lock lock(monitor_wake_mutex_);
    monitor_wake_.wait_for(lock, duration, [this] { return quit_flag.load(); });
}

} // namespace orv
