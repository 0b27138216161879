// The device request handlers: the table main dispatches through, and the
// handlers that act on one registered device.
#include "backend/request_handlers.h"
#include "backend/service/request_dispatcher.h"
#include "operations/device_handlers.h"
#include "tests/model/log_capture.h"
#include "tests/operations/registry_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A device that records resets and power settings and answers `code`. For
// each call it also records whether its lock was held meanwhile.
class recording_device : public tovo_test::fake_device {
public:
    // What each override returns: 0 lets a handler end "done", any other value makes it "fail",
    // and the cases below use 13 for an amplifier that did not answer.
    std::uint32_t code = 0;
    int resets = 0;
    std::vector<unsigned> power;
    // One entry per call to soft_reset or set_power, in call order, so a test can tell which call
    // held the lock.
    std::vector<bool> lock_held;
    std::uint32_t soft_reset() override {
        ++resets;
        lock_held.push_back(lock_is_taken());
        return code;
    }
    std::uint32_t set_power(unsigned state) override {
        power.push_back(state);
        lock_held.push_back(lock_is_taken());
        return code;
    }

private:
    // Asked from another thread: the caller may hold the lock itself.
    bool lock_is_taken() {
        // The probe runs on a second thread and is joined before `taken` is read. If try_lock
        // succeeds, the probe unlocks at once, so the device's lock is left as it was found.
        bool taken = false;
        std::thread([&] {
            taken = !device_mutex.try_lock();
            if (!taken)
                device_mutex.unlock();
        }).join();
        return taken;
    }
};

class DeviceHandlers : public tovo_test::registry_fixture {
protected:
    // Every case registers the same recording device under "amp", so the handlers reach `device`
    // through the service's registry.
    DeviceHandlers() { service.devices.devices["amp"] = {device, "", "1"}; }

    // Builds a request row in the shape the dispatcher matches, with status "wait". The given
    // values are set afterwards and can replace either of those keys.
    orv::model request(const std::string &method,
                       std::initializer_list<std::pair<const char *, const char *>> values) {
        orv::model row;
        row.set("method", method);
        row.set("status", "wait");
        for (const auto &[name, text] : values)
            row.set(name, text);
        return row;
    }
    // Pops every update queued so far, in queue order. The queue is empty afterwards, so each case
    // sees only what its own handler queued.
    std::vector<orv::table_update> drain_transactions() {
        std::vector<orv::table_update> updates;
        orv::table_update update;
        while (service.transaction_queue.size() > 0 && service.transaction_queue.pop(update))
            updates.push_back(update);
        return updates;
    }

    std::shared_ptr<recording_device> device = std::make_shared<recording_device>();
};

// The whole ordered list is compared, so adding, removing or reordering an entry fails this test.
// Only "sync" appears under more than one status.
TEST(HandlerTable, ServesEveryDeviceRequestInItsFixedOrder) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"sync", "start"},
        {"sync", "wait"},
        {"sync", "rollback"},
        {"sync", "cancel"},
        {"factory_reset", "wait"},
        {"get_monitor", "wait"},
        {"get", "wait"},
        {"put", "wait"},
        {"put_diffs", "wait"},
        {"assoc", "wait"},
        {"assoc_select", "wait"},
        {"dissoc", "wait"},
        {"refresh", "wait"},
        {"calibrate", "wait"},
        {"set_power_status", "wait"},
        {"set_mute", "wait"},
        {"export_tesira", "wait"},
        {"import_tesira", "wait"},
        {"assoc_tesira", "wait"},
        {"import_config", "wait"},
        {"export_config", "wait"},
        {"load_working_copy", "wait"},
        {"put_lms", "wait"},
        {"login", "wait"},
    };
    std::vector<std::pair<std::string, std::string>> actual;
    for (const orv::request_handler_entry &entry : orv::backend_request_handler_table()) {
        actual.emplace_back(entry.method, entry.status);
        EXPECT_TRUE(entry.handler) << entry.method;
    }
    EXPECT_EQ(actual, expected);
}

// A reset of a frame with 2 channels queues 3 updates: each channel in insertion order with
// last_calibrated "none", then the frame with synced "false".
TEST_F(DeviceHandlers, FactoryResetMarksChannelsThenFrame) {
    const int frame = add_frame({{"name", "A"}, {"device_id", "amp"}});
    std::vector<int> ids;
    for (int c = 0; c < 2; ++c) {
        orv::model channel;
        channel.set("frame_id", std::to_string(frame));
        channels.insert(channel);
        ids.push_back(channel.id);
    }
    orv::model reset = request("factory_reset", {{"device_id", "amp"}});
    reset.set("frame_id", std::to_string(frame));
    orv::handle_factory_reset(reset, service);
    EXPECT_EQ(reset.get_string("status"), "done");
    EXPECT_EQ(device->resets, 1);
    const std::vector<orv::table_update> updates = drain_transactions();
    ASSERT_EQ(updates.size(), 3u);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(updates[c].table, &channels);
        EXPECT_EQ(updates[c].row.id, ids[c]);
        EXPECT_EQ(updates[c].row.get_string("last_calibrated"), "none");
    }
    EXPECT_EQ(updates[2].table, &frames);
    EXPECT_EQ(updates[2].row.id, frame);
    EXPECT_EQ(updates[2].row.get_string("synced"), "false");
}

// Every case must fail without queuing an update. `resets` tells whether the device was reached:
// only the last case gets that far, and it fails on the device's code 13.
TEST_F(DeviceHandlers, FactoryResetThatCannotBeRecordedOrFailsQueuesNothing) {
    const int frame = add_frame({{"name", "A"}, {"device_id", "amp"}});
    const std::string id = std::to_string(frame);
    struct example {
        const char *device_id;
        const char *frame_id; // nullptr: absent
        std::uint32_t code;
        int resets;
    };
    const example examples[] = {
        {"amp", nullptr, 0, 0},      // no frame: the amplifier is not reset
        {"amp", "abc", 0, 0},        // malformed frame id
        {"other", id.c_str(), 0, 0}, // no such device
        {"amp", id.c_str(), 13, 1},  // the amplifier did not answer
    };
    for (const example &e : examples) {
        device->resets = 0;
        device->code = e.code;
        orv::model reset = request("factory_reset", {{"device_id", e.device_id}});
        if (e.frame_id)
            reset.set("frame_id", e.frame_id);
        orv::handle_factory_reset(reset, service);
        EXPECT_EQ(reset.get_string("status"), "fail");
        EXPECT_EQ(device->resets, e.resets);
        EXPECT_TRUE(drain_transactions().empty());
    }
}

// Only "1" and "0" reach the device. "abc", "-1", an absent value and an unknown device fail
// before set_power is called, while "0" with code 1 is asked and then fails.
TEST_F(DeviceHandlers, PowerStatusIsCheckedBeforeTheDeviceIsAsked) {
    tovo_test::log_capture log;
    add_frame({{"name", "A"}, {"device_id", "amp"}});
    struct example {
        const char *value; // nullptr: absent
        const char *device_id;
        std::uint32_t code;
        const char *status;
    };
    const example examples[] = {
        {"1", "amp", 0, "done"},  {"0", "amp", 1, "fail"},     {"abc", "amp", 0, "fail"},
        {"-1", "amp", 0, "fail"}, {nullptr, "amp", 0, "fail"}, {"1", "other", 0, "fail"},
    };
    for (const example &e : examples) {
        device->power.clear();
        device->code = e.code;
        orv::model row = request("set_power_status", {{"device_id", e.device_id}});
        if (e.value)
            row.set("power_status", e.value);
        orv::handle_set_power_status(row, service);
        EXPECT_EQ(row.get_string("status"), e.status) << (e.value ? e.value : "absent");
        // A case expects exactly one set_power call when it has a value of "1" or "0" for the
        // registered device, and none otherwise.
        const bool asked = e.value && std::string(e.device_id) == "amp" &&
                           (std::string(e.value) == "1" || std::string(e.value) == "0");
        EXPECT_EQ(device->power.size(), asked ? 1u : 0u);
    }
    // The first case is the one that sets power to 1 successfully, so this logged line comes from
    // it.
    EXPECT_TRUE(log.contains("setting power status: 1"));
}

TEST_F(DeviceHandlers, AnAmplifierThatLeavesAnOperationUnansweredShowsOfflineAtOnce) {
    // Not only at the monitoring's offline retry: the operation that found
    // it silent turns its frame's rows offline, every level unknown.
    const int frame = add_frame({{"device_id", "amp"}, {"channels", "11 12 13 14"}});
    // A second frame on another device makes sure only the silent amplifier's own rows are turned
    // offline.
    add_frame({{"device_id", "other"}, {"channels", "21 22 23 24"}});
    struct example {
        const char *what;
        const char *method;
        std::uint32_t code;
        bool shown_offline;
    };
    const example examples[] = {
        {"a power switch it refuses", "set_power_status", 1, false},
        {"a power switch it does not answer", "set_power_status", 13, true},
        {"a reset it does not answer", "factory_reset", 13, true},
    };
    for (const example &e : examples) {
        SCOPED_TRACE(e.what);
        device->code = e.code;
        // Cleared each round so every case starts with a device not yet found silent, whatever the
        // case before it did.
        device->timeout_streak = 0;
        orv::model row = request(e.method, {{"device_id", "amp"}, {"power_status", "1"}});
        row.set("frame_id", std::to_string(frame));
        // Dispatched through the table instead of calling the handler, so the offline marking is
        // tested along the path main takes.
        orv::dispatch_request(orv::backend_request_handler_table(), row, service);
        EXPECT_EQ(row.get_string("status"), "fail");
        EXPECT_EQ(device->is_offline(), e.shown_offline);
        const std::vector<orv::table_update> updates = drain_transactions();
        if (!e.shown_offline) {
            EXPECT_TRUE(updates.empty());
            continue;
        }
        // Five updates: the frame first, then its channels 11 to 14. For i from 1 to 4 the channel
        // id is 10 + i, e.g. i = 1 gives 11.
        ASSERT_EQ(updates.size(), 5u);
        EXPECT_EQ(updates[0].table, &frames);
        EXPECT_EQ(updates[0].row.id, frame);
        EXPECT_EQ(updates[0].row.get_string("mon_frame_status"), "3");
        EXPECT_EQ(updates[0].row.get_string("mon_chs_load_status"), "3");
        for (std::size_t i = 0; i < updates.size(); ++i) {
            EXPECT_EQ(updates[i].row.get_string("mon_network_status"), "offline");
            if (i > 0) {
                EXPECT_EQ(updates[i].table, &channels);
                EXPECT_EQ(updates[i].row.id, static_cast<int>(10 + i));
                EXPECT_EQ(updates[i].row.get_string("mon_amp_status"), "3");
                EXPECT_EQ(updates[i].row.get_string("mon_load_reason"), "");
            }
        }
    }
}

// The handlers are called in this order, so the expected vector is the reset's entry followed by
// the power switch's, each true.
TEST_F(DeviceHandlers, ResetAndPowerSwitchingHoldTheDevicesLock) {
    // Gets, puts, monitor passes and calibrations hold it too: a reset or a
    // power switch cannot land in the middle of one of them.
    const int frame = add_frame({{"name", "A"}, {"device_id", "amp"}});
    orv::model reset = request("factory_reset", {{"device_id", "amp"}});
    reset.set("frame_id", std::to_string(frame));
    orv::handle_factory_reset(reset, service);
    orv::model power = request("set_power_status", {{"device_id", "amp"}, {"power_status", "0"}});
    orv::handle_set_power_status(power, service);
    EXPECT_EQ(reset.get_string("status"), "done");
    EXPECT_EQ(power.get_string("status"), "done");
    EXPECT_EQ(device->lock_held, (std::vector<bool>{true, true}));
}

// Each row carries a frame id and a mute value for the handlers that read them, and names a device
// never registered. Every method listed must end "fail".
TEST_F(DeviceHandlers, DeviceRequestsForAnUnregisteredDeviceFail) {
    for (const char *method : {"get", "put", "get_monitor", "put_diffs", "calibrate", "set_mute",
                               "put_lms", "factory_reset"}) {
        orv::model row =
            request(method, {{"device_id", "nobody"}, {"frame_id", "1"}, {"mute", "1"}});
        add_frame({{"name", "x"}});
        orv::dispatch_request(orv::backend_request_handler_table(), row, service);
        EXPECT_EQ(row.get_string("status"), "fail") << method;
    }
}

} // namespace
