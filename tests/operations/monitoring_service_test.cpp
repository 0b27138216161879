// The running service monitors every bound frame about once a second: the
// monitor thread's sync becomes one frame request per bound frame, whose pass
// reaches the tables through the transactor.
#include "operations/sync_transaction.h"
#include "tests/operations/recording_device.h"
#include "tests/service/service_fixture.h"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(eventually([&] { return service.get_generic_model("settings").contains(1); }));
    auto device = std::make_shared<recording_device>();
    device->monitor_values.assign(27, 0);
    device->monitor_values[4] = 2;
    device->monitor_values[5] = 22;
    {
        std::lock_guard lock(service.devices.mutex);
        service.devices.devices["dev-1"] = {device, ""};
    }
    add_bound_frame(1, "dev-1");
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
