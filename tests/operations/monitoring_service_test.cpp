// The running service monitors every bound frame about once a second: the
// monitor thread's sync becomes one frame request per bound frame, whose pass
// reaches the tables through the transactor.
#include "backend/request_handlers.h"
#include "backend/service/monitoring_pace.h"
#include "operations/sync_transaction.h"
#include "tests/operations/recording_device.h"
#include "tests/service/service_fixture.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace tovo_test {
namespace {

class monitoring_service_test : public service_fixture {
protected:
    void add_bound_frame(int frame_id, const std::string &device_id) {
        std::string ids;
        for (int c = 0; c < 4; ++c) {
            orv::model channel(frame_id * 10 + 1 + c);
            channel.set("device_id", device_id);
            service.get_generic_model("channels").insert(channel);
            ids += (c ? " " : "") + std::to_string(channel.id);
        }
        orv::model frame(frame_id);
        frame.set("device_id", device_id);
        frame.set("channels", ids);
        service.get_generic_model("frames").insert(frame);
    }

    // The frame `frame_id`, bound to `device_id`, whose device is `device`.
    void add_frame_with_device(int frame_id, const std::string &device_id,
                               std::shared_ptr<orv::amp::device> device) {
        {
            std::lock_guard lock(service.devices.mutex);
            service.devices.devices[device_id] = {std::move(device), "", "1"};
        }
        add_bound_frame(frame_id, device_id);
    }

    std::string stored(const char *table, int id, const char *key) {
        try {
            return service.get_generic_model(table).get(id).get_string_or(key, "");
        } catch (const std::exception &) {
            return "";
        }
    }
};

TEST_F(monitoring_service_test, bound_frames_are_monitored_and_finished_syncs_cleared) {
    start_service();
    ASSERT_TRUE(eventually([&] { return service.working_copy_loaded.load(); }));
    auto device = std::make_shared<recording_device>();
    device->monitor_values.assign(27, 0);
    device->monitor_values[4] = 2;
    device->monitor_values[5] = 22;
    add_frame_with_device(1, "dev-1", device);
    add_bound_frame(2, "dev-unknown"); // no device: its frame request fails
    orv::model unbound(3);
    unbound.set("channels", "31 32 33 34");
    service.get_generic_model("frames").insert(unbound);

    ASSERT_TRUE(eventually([&] { return stored("channels", 11, "mon_load_reason") == "NO LOAD"; }));
    EXPECT_EQ(stored("frames", 1, "mon_chs_load_status"), "2");
    EXPECT_EQ(stored("frames", 1, "mon_network_status"), "online");
    EXPECT_EQ(stored("frames", 2, "mon_network_status"), "");
    EXPECT_EQ(stored("frames", 3, "mon_network_status"), "");

    // A failed frame fails its sync; finished monitoring syncs are cleared
    // before the next one starts, so `requests` does not grow.
    ASSERT_TRUE(eventually([&] {
        bool failed_sync = false;
        service.get_generic_model("requests").for_each([&](const orv::model &row) {
            failed_sync = row.equals("method", "sync") && row.equals("status", "fail");
            return !failed_sync;
        });
        return failed_sync;
    }));
    ASSERT_TRUE(eventually([&] { return device->count("get_monitor_params") >= 3; }));
    EXPECT_LE(service.get_generic_model("requests").size(), 6u);
}

// Lets every call of a device that waits on it go on when the test ends,
// passed or failed: the service's stop waits for the processing threads. The
// flag is shared, as the device outlives the test body.
struct held_calls {
    std::shared_ptr<std::atomic<bool>> holding = std::make_shared<std::atomic<bool>>(true);
    ~held_calls() { release(); }
    void release() { *holding = false; }
    // For a device's on_call: waits while the calls are held.
    std::function<void()> wait() const {
        return [holding = holding] {
            while (*holding)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
    }
};

TEST_F(monitoring_service_test, an_offline_amplifiers_retry_does_not_hold_the_others_monitoring) {
    start_service();
    ASSERT_TRUE(eventually([&] { return service.working_copy_loaded.load(); }));
    auto live = std::make_shared<recording_device>();
    live->monitor_values.assign(27, 0);
    // Offline, and due for its retry, which waits out its time-outs (here:
    // until the test ends).
    auto offline = std::make_shared<recording_device>();
    offline->timeout_streak = 3;
    offline->last_access_ms = orv::amp::device::monotonic_ms() - 16000;
    held_calls retry;
    offline->on_call = retry.wait();
    add_frame_with_device(1, "dev-1", live);
    add_frame_with_device(2, "dev-2", offline);

    ASSERT_TRUE(eventually([&] { return offline->count("get_monitor_params") == 1; }));
    const std::size_t passes_before = live->count("get_monitor_params");
    // One round a second goes on beside the retry. (Were the rounds held,
    // not one more pass would come until the retry ends.)
    EXPECT_TRUE(
        eventually([&] { return live->count("get_monitor_params") >= passes_before + 3; }, 20000))
        << live->count("get_monitor_params") - passes_before << " passes while the retry ran";
    // The rounds leave the busy amplifier out rather than start another retry.
    EXPECT_EQ(offline->count("get_monitor_params"), 1u);
}

// A switch fails: more amplifiers than the retries may have threads count as
// offline, and each retry waits out its time-outs (here: until the test
// ends). The live amplifier's passes never queue behind them, the rounds go
// on without waiting for retries that have not started, and the threads stay
// bounded.
TEST_F(monitoring_service_test, retries_of_many_offline_amplifiers_hold_no_live_pass) {
    constexpr int offline_count = static_cast<int>(orv::retry_lane_thread_bound) + 44;
    start_service();
    ASSERT_TRUE(eventually([&] { return service.working_copy_loaded.load(); }));
    held_calls retries;
    std::vector<std::shared_ptr<recording_device>> offline;
    for (int n = 0; n < offline_count; ++n) {
        auto device = std::make_shared<recording_device>();
        device->timeout_streak = 3;
        device->last_access_ms = orv::amp::device::monotonic_ms() - 16000;
        device->on_call = retries.wait();
        add_frame_with_device(n + 1, "dev-" + std::to_string(n + 1), device);
        offline.push_back(device);
    }
    // Last in the frames' order.
    auto live = std::make_shared<recording_device>();
    live->monitor_values.assign(27, 0);
    add_frame_with_device(offline_count + 1, "live", live);

    ASSERT_TRUE(eventually([&] {
        return std::any_of(offline.begin(), offline.end(),
                           [](const auto &d) { return d->count("get_monitor_params") > 0; });
    }));
    const std::size_t passes_before = live->count("get_monitor_params");
    EXPECT_TRUE(
        eventually([&] { return live->count("get_monitor_params") >= passes_before + 3; }, 20000))
        << live->count("get_monitor_params") - passes_before << " live passes while "
        << offline_count << " retries waited";
    std::size_t tried = 0;
    for (const auto &device : offline)
        tried += device->count("get_monitor_params") > 0 ? 1 : 0;
    EXPECT_LE(tried, orv::retry_lane_thread_bound) << "every retry runs at once: a thread each";
}

// A page can register rows in `requests` that never run, reading "wait" for
// ever: a monitor pass of a live amplifier, a monitoring sync. Neither keeps
// the amplifier out of the rounds nor holds the rounds back, and a pass's
// row goes with the clean-up of the rounds.
TEST_F(monitoring_service_test, rows_a_page_registered_and_never_started_hold_no_monitoring_back) {
    start_service();
    ASSERT_TRUE(eventually([&] { return service.working_copy_loaded.load(); }));
    auto live = std::make_shared<recording_device>();
    live->monitor_values.assign(27, 0);
    add_frame_with_device(1, "dev-1", live);
    ASSERT_TRUE(eventually([&] { return live->count("get_monitor_params") > 0; }));

    struct registered_case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> attributes;
        bool goes;
    };
    const std::vector<registered_case> cases = {
        {"a pass of the live amplifier",
         {{"method", "get_monitor"}, {"frame_id", "1"}, {"device_id", "dev-1"}},
         true},
        {"a monitoring sync", {{"method", "sync"}, {"direction", "get_monitor"}}, false},
    };
    orv::generic_model &requests = service.get_generic_model("requests");
    const int bound = 20000 * sanitizer_slowdown;
    for (const registered_case &c : cases) {
        SCOPED_TRACE(c.name);
        orv::model row;
        row.set("status", "wait");
        for (const auto &[key, value] : c.attributes)
            row.set(key, value);
        requests.insert(row);
        const std::size_t passes_before = live->count("get_monitor_params");
        EXPECT_TRUE(eventually(
            [&] { return live->count("get_monitor_params") >= passes_before + 3; }, bound))
            << live->count("get_monitor_params") - passes_before
            << " passes beside the registered row";
        if (c.goes) {
            EXPECT_TRUE(eventually([&] { return !requests.contains(row.id); }, bound));
        }
    }
}

// What may keep the processing threads, or one amplifier's pass, busy for
// as long as the test wants: neither may hold up the monitoring of another
// amplifier.
TEST_F(monitoring_service_test, monitoring_keeps_its_pace_beside_long_work) {
    struct long_work_case {
        const char *what;
        // Starts what keeps frame 2's amplifier (or the threads) busy.
        std::function<void(orv::api &)> start;
    };
    const long_work_case cases[] = {
        {"every processing thread reads a frame that takes long",
         [](orv::api &service) {
             // One read holds the amplifier, the other seven wait for it:
             // all eight processing threads are taken.
             for (int i = 0; i < 8; ++i) {
                 orv::model read;
                 read.set("method", "get");
                 read.set("frame_id", "2");
                 read.set("device_id", "dev-2");
                 read.set("channels", "21 22 23 24");
                 service.schedule_request(std::move(read));
             }
         }},
        {"another amplifier's pass waits for its answer",
         [](orv::api &) {
             // Online, so the round has no reason to leave it out: its
             // pass (the next round's) simply does not come back.
         }},
    };
    for (const long_work_case &c : cases) {
        SCOPED_TRACE(c.what);
        orv::api &s = service;
        if (!started)
            start_service();
        ASSERT_TRUE(eventually([&] { return s.working_copy_loaded.load(); }));
        auto live = std::make_shared<recording_device>();
        live->monitor_values.assign(27, 0);
        auto held = std::make_shared<recording_device>();
        held->monitor_values.assign(27, 0);
        held_calls calls;
        held->on_call = calls.wait();
        add_frame_with_device(1, "dev-1", live);
        add_frame_with_device(2, "dev-2", held);
        c.start(s);

        ASSERT_TRUE(eventually([&] { return held->calls().size() > 0; }));
        const std::size_t passes_before = live->count("get_monitor_params");
        // A round a second goes on; a round that waits for the held one (or
        // for a processing thread) makes none until the test lets it go.
        EXPECT_TRUE(eventually(
            [&] { return live->count("get_monitor_params") >= passes_before + 3; }, 20000))
            << live->count("get_monitor_params") - passes_before << " passes while it was held";

        // What the case started ends before the next case binds its frames.
        calls.release();
        EXPECT_TRUE(eventually([&] {
            bool waiting = false;
            s.get_generic_model("requests").for_each([&](const orv::model &row) {
                waiting = row.equals("method", "get") && row.equals("status", "wait");
                return !waiting;
            });
            return !waiting;
        }));
        {
            std::lock_guard lock(s.devices.mutex);
            s.devices.devices.clear();
        }
        s.get_generic_model("frames").clear();
        s.get_generic_model("channels").clear();
    }
}

TEST_F(monitoring_service_test, a_waiting_sync_looks_again_after_a_pause_instead_of_spinning) {
    std::atomic<int> visits{0};
    orv::request_handler_table handlers = orv::backend_request_handler_table();
    for (orv::request_handler_entry &entry : handlers) {
        if (entry.method != "sync" || entry.status != "wait")
            continue;
        entry.handler = [inner = entry.handler, &visits](orv::model &request, orv::api &api) {
            if (request.equals("direction", "get"))
                ++visits;
            inner(request, api);
        };
    }
    service.set_request_handlers(handlers);
    start_service();
    ASSERT_TRUE(eventually([&] { return service.working_copy_loaded.load(); }));
    // A frame whose read takes as long as the test wants (a calibration
    // holds one for over a minute).
    auto slow = std::make_shared<recording_device>();
    held_calls read;
    slow->on_call = read.wait();
    add_frame_with_device(1, "dev-1", slow);

    orv::model sync;
    sync.set("method", "sync");
    sync.set("status", "start");
    sync.set("direction", "get");
    const int id = service.schedule_request(std::move(sync));
    ASSERT_TRUE(eventually([&] { return visits > 0; }));
    const int visits_before = visits;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int visits_in_window = visits - visits_before;
    // Looking again after a pause of 10 ms makes at most about 200 visits in
    // 2 s (fewer on a loaded machine); handed straight back, the request
    // turns tens of thousands of times.
    EXPECT_LT(visits_in_window, 1000);
    EXPECT_GT(visits_in_window, 0) << "the sync still looks again while it waits";

    read.release();
    EXPECT_TRUE(eventually([&] { return stored("requests", id, "status") == "done"; }));
}

TEST(monitor_transaction_test, a_sync_waits_for_its_own_frame_requests) {
    orv::generic_model requests("requests");
    const auto add = [&](const char *method, const char *tid, const char *status) {
        orv::model row;
        row.set("method", method);
        row.set("transaction_id", tid);
        row.set("status", status);
        requests.insert(row);
    };
    add("sync", "t1", "wait");
    add("get_monitor", "t2", "wait");
    add("get_monitor", "t1", "done");
    EXPECT_TRUE(orv::finished(requests, "t1"));
    EXPECT_FALSE(orv::failed(requests, "t1"));
    EXPECT_FALSE(orv::finished(requests, "t2"));
    add("get_monitor", "t1", "fail");
    EXPECT_TRUE(orv::failed(requests, "t1"));
    EXPECT_NE(orv::new_transaction_id(), orv::new_transaction_id());
}

} // namespace
} // namespace tovo_test
