#pragma once
// Pieces shared by the monitoring benchmarks: a bound frame with its device,
// a quiet monitor pass through the operations, and the same device
// exchanges made bare, without the row work around them.
#include <cstddef>
#include <memory>
#include <vector>

#include "backend/model/model.h"
#include "backend/service/api.h"
#include "backend/service/table_update.h"
#include "devices/device.h"
#include "operations/monitoring.h"

namespace tovo_bench {

struct bench_frame {
    orv::model request;
    std::shared_ptr<orv::amp::device> device;
};

// Writes what a pass queued into the tables, as the transactor would;
// answers how many rows it was.
inline std::size_t apply_queued(orv::api &service) {
    std::size_t count = 0;
    for (std::size_t n = service.transaction_queue.size(); n > 0; --n) {
        orv::table_update update;
        if (!service.transaction_queue.pop(update))
            break;
        update.table->update(update.row);
        ++count;
    }
    return count;
}

// One monitor pass over the frames; answers the rows it queued and counts
// a frame whose pass failed into `failures`. The pass ends at that frame: a
// failed pass costs its timeouts, and every frame after it (amplifiers that
// have all gone) would cost as much again for nothing.
inline std::size_t monitor_pass(orv::api &service, const std::vector<bench_frame> &frames,
                                int &failures) {
    for (const bench_frame &frame : frames) {
        if (orv::fetch_monitor_data(frame.device, frame.request, service) != 0) {
            ++failures;
            break;
        }
    }
    return apply_queued(service);
}

// The device exchanges a quiet pass makes for one amplifier, bare: monitor
// read, power, mute, the live parameters through the cache, the dictionary
// version. Answers 1 at the first call that failed (the rest are not made),
// else 0.
inline int bare_exchanges(orv::amp::device &device) {
    std::vector<int> status;
    int power = 0;
    if (device.get_monitor_params(status) != 0 || device.get_power_status(power) != 0 ||
        device.get_power_status(power) != 0)
        return 1;
    for (unsigned c = 0; c < 4; ++c) {
        int muted = 0;
        if (device.get_mute(c, muted) != 0)
            return 1;
    }
    std::vector<orv::amp::param_descriptor> live;
    if (device.get_param_list(1, live) != 0)
        return 1;
    device.enable_caching();
    int failures = 0;
    for (const orv::amp::param_descriptor &row : live) {
        orv::amp::param_value value;
        if (device.get_single_param(row, value) != 0) {
            failures = 1;
            break;
        }
    }
    device.disable_caching();
    if (failures)
        return 1;
    device.dico_version();
    return 0;
}

} // namespace tovo_bench
