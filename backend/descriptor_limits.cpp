/*
 * Raises the open-file limit at start, logs the outcome, and sizes the process's descriptor_budget
 * from what the new soft limit leaves once a reserve is set aside. Part of the device places is
 * kept back from connections that stay open. log_descriptor_use reads the same budget at the stop
 * to report its peak and how many waiters gave up.
 */
#include "backend/descriptor_limits.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "backend/web/civetweb_server.h"
#include "common/descriptor_budget.h"
#include "common/logger.h"
#include "common/open_file_limit.h"

namespace orv {

void bound_open_descriptors() {
    const open_file_limit limit = raise_open_file_limit();
    if (limit.error != 0)
        log_message("Open-file limit: could not raise " + std::to_string(limit.soft_before) +
                    " to " + std::to_string(limit.hard) + ": " + std::strerror(limit.error));
    else if (limit.soft != limit.soft_before)
        log_message("Open-file limit: " + std::to_string(limit.soft) + " (raised from " +
                    std::to_string(limit.soft_before) + ", the most this session allows)");
    else
        log_message("Open-file limit: " + std::to_string(limit.soft) +
                    " (the most this session allows)");

    // Counts what is open right now, so the log, standard streams and anything opened before this
    // call are held out of the device places.
    const std::size_t reserve = open_descriptor_count() +
                                static_cast<std::size_t>(web_server_descriptors) +
                                file_descriptor_reserve;
    // When the soft limit does not exceed the reserve, the subtraction would wrap, so it yields 0
    // and the floor of fewest_device_places applies.
    const std::size_t places =
        std::max(limit.soft > reserve ? limit.soft - reserve : 0, fewest_device_places);
    // Worked example: soft 4096 with reserve 200 gives places 3896, kept max(974, 64) = 974 and
    // connection_places 2922; a limit below the reserve gives places 16, kept 64 and
    // connection_places 0.
    const std::size_t kept = std::max(places / exchange_share_divisor, exchange_places_kept);
    const std::size_t connection_places = places > kept ? places - kept : 0;
    descriptor_budget::process().size(
        places, connection_places, "open-file limit " + std::to_string(limit.soft),
        "this computer's open-file limit (" + std::to_string(limit.soft) + ")");
    log_message("Device sockets may hold " + std::to_string(places) +
                " descriptors at once, connections that stay open " +
                std::to_string(connection_places) + " of them; " + std::to_string(reserve) +
                " are kept for the web server, the files and the log");
}

void log_descriptor_use() {
    // Reads the budget that bound_open_descriptors sized; called at the stop, after the service
    // has stopped.
    const descriptor_budget &budget = descriptor_budget::process();
    log_message("Device sockets held at most " + std::to_string(budget.peak_in_use()) + " of " +
                std::to_string(budget.places()) + " places at once; " +
                std::to_string(budget.given_up()) + " gave up waiting for one");
}

} // namespace orv
