/*
 * A watcher thread started by the constructor sleeps until the body's due time, recomputed from
 * the bytes received so far. Once that time passes, it marks the deadline passed and shuts the
 * socket's reading side. The destructor sets stopping_ under the mutex, wakes the thread and joins
 * it.
 */
#include "backend/web/large_body_deadline.h"

#include <civetweb.h>

#include <sys/socket.h>

#include "backend/web/connection_socket.h"
#include "common/logger.h"

namespace orv {

large_body_deadline::large_body_deadline(mg_connection *connection, clock::time_point started)
    : started_(started), socket_(connection_socket(mg_get_request_info(connection))) {
    if (socket_ < 0)
        log_message("Large request body: its connection's socket was not found; its pace is "
                    "checked only as its pieces arrive");
    watcher_ = std::thread([this] { watch(); });
}

large_body_deadline::~large_body_deadline() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_one();
    watcher_.join();
}

large_body_deadline::clock::time_point large_body_deadline::due() const {
    // Each received byte earns time at the minimum rate: 5 MiB gives 5 s, so the body is due 10 +
    // 5 = 15 s after it started.
    const std::chrono::duration<double> earned(static_cast<double>(received_.load()) /
                                               large_body_minimum_rate);
    return started_ + large_body_grace + std::chrono::duration_cast<clock::duration>(earned);
}

bool large_body_deadline::passed() const {
    // Checks the clock as well, so a body whose socket was not found is still caught.
    return passed_ || clock::now() >= due();
}

void large_body_deadline::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Bytes that came meanwhile move the time due further on.
        const clock::time_point when = due();
        if (clock::now() >= when) {
            passed_ = true;
            if (socket_ >= 0)
                ::shutdown(socket_, SHUT_RD);
            return;
        }
        // received() does not notify, so new bytes only move the deadline when this wait ends and
        // due() is computed again.
        stop_.wait_until(lock, when);
    }
}

} // namespace orv
