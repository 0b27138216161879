#pragma once
// The operations fixture with a measuring device, the `impedance_sweeps`
// table and waits that take no time (each one is recorded).
#include "operations/measurement_timing.h"
#include "tests/operations/measuring_device.h"
#include "tests/operations/operations_fixture.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovo_test {

class measurement_fixture : public operations_fixture {
protected:
    measurement_fixture() {
        service.add_generic_model("impedance_sweeps");
        timing.stage_poll_interval = std::chrono::milliseconds(1);
        timing.stage_poll_limit = std::chrono::milliseconds(2000);
        timing.sleep = [this](std::chrono::milliseconds duration) {
            waits.push_back(duration.count());
        };
    }

    // A request for channel `channel_id` of the frame.
    orv::model channel_request(int frame_id, int channel_id, const std::string &method) {
        orv::model request = frame_request(frame_id, method);
        request.set("channel_id", std::to_string(channel_id));
        return request;
    }

    // Whether another thread could take the device's mutex right now.
    bool device_mutex_free() {
        bool free = false;
        std::thread probe([&] {
            free = amp->device_mutex.try_lock();
            if (free)
                amp->device_mutex.unlock();
        });
        probe.join();
        return free;
    }

    std::shared_ptr<measuring_device> amp = std::make_shared<measuring_device>();
    orv::measurement_timing timing;
    std::vector<long long> waits; // milliseconds
};

} // namespace tovo_test
