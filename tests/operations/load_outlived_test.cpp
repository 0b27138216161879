// An operation that started on an amplifier before a load and ends after it:
// what it read or made belongs to the project the load replaced. None of it
// may land in the project loaded, whatever ids that shares with the old one
// and whichever amplifier its frames are bound to now. Each operation stands
// still at its first call on the amplifier while the test imports a project;
// its write-backs then go through the transactor's step.
#include "backend/request_handlers.h"
#include "backend/service/project_files.h"
#include "backend/service/request_dispatcher.h"
#include "operations/device_makers.h"
#include "operations/device_registry.h"
#include "tests/model/log_capture.h"
#include "tests/operations/measuring_device.h"
#include "tests/service/service_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovo_test {
namespace {

using namespace std::chrono_literals;

// A measuring device that also takes a factory reset.
class resettable_device : public measuring_device {
public:
    // Records the reset and reports success, so a factory reset request can reach done.
    std::uint32_t soft_reset() override {
        record("soft_reset");
        return 0;
    }
};

// Holds the first call of the device it is armed for until released.
class call_hold {
public:
    // Clears both flags, so each arming holds exactly one first call afresh; calls on any other
    // device pass through.
    void arm(const orv::amp::device *device) {
        std::lock_guard lock(mutex_);
        armed_ = device;
        reached_ = false;
        released_ = false;
    }
    // Only the first call on the armed device blocks. reached_ stays true afterwards, so later
    // calls on the same device pass. The waiter is woken before this thread blocks until
    // release().
    void at_call(const orv::amp::device *device) {
        std::unique_lock lock(mutex_);
        if (device != armed_ || reached_)
            return;
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    // False if no held call arrives within the limit.
    bool wait_until_reached(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return reached_; });
    }
    // Also runs in the destructor, so a held operation thread never stays blocked past the test.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const orv::amp::device *armed_ = nullptr;
    bool reached_ = false;
    bool released_ = false;
};

class LoadOutlived : public service_fixture {
protected:
    static constexpr const char *old_server = "198.51.100.10";
    static constexpr const char *new_server = "198.51.100.12";
    static constexpr const char *block = "Amp1";

    // Device generation goes through the real hook. Each amplifier is made by address, so every
    // import registers a fresh device for the frame's server. All three projects share frame 1 and
    // channels 11..14. The moved project points at new_server; the other project stays on
    // old_server under another name.
    LoadOutlived() {
        orv::service_hooks hooks = service.hooks();
        hooks.generate_devices = orv::generate_devices;
        service.set_hooks(hooks);
        orv::device_makers makers;
        makers.make_tesira = [this](const std::string &address, const std::string &,
                                    const orv::tesira_login_hooks &) {
            return make_amplifier(address);
        };
        orv::set_device_makers(makers);

        orv::model settings(1);
        service.get_generic_model("settings").insert(settings);
        std::string channel_ids;
        for (int c = 1; c <= 4; ++c) {
            orv::model channel(10 + c);
            channel.set("frame_id", "1");
            channel.set("device_id", block);
            channel.set("frame_type", "tesira");
            channel.set("t1_cable_resistance", "0.500000");
            channel.set("enabled_tones", "0");
            channel.set("last_calibrated", "2024-05-01 10:00:00");
            service.get_generic_model("channels").insert(channel);
            // Gives "11 12 13 14", the frame's channel list.
            channel_ids += (c > 1 ? " " : "") + std::to_string(channel.id);
        }
        orv::model frame(1);
        frame.set("name", "Stage");
        frame.set("frame_type", "tesira");
        frame.set("device_id", block);
        frame.set("server_address", old_server);
        frame.set("channels", channel_ids);
        service.get_generic_model("frames").insert(frame);
        old_project = saved_project();

        // Projects that reuse the ids: the frame moved to another server, and
        // another project on the same amplifier.
        frame.set("name", "Balcony");
        frame.set("server_address", new_server);
        service.get_generic_model("frames").upsert(frame);
        moved_project = saved_project();
        frame.set("server_address", old_server);
        service.get_generic_model("frames").upsert(frame);
        other_project = saved_project();
    }
    // Releases any held call and clears the device makers set by the constructor.
    ~LoadOutlived() override {
        hold.release();
        orv::set_device_makers({});
    }

    // The name tells which server's amplifier was read; the final request expects "New Hall" from
    // new_server. stage_polls of 0 keeps a sweep from polling.
    std::shared_ptr<orv::amp::device> make_amplifier(const std::string &address) {
        auto amplifier = std::make_shared<resettable_device>();
        amplifier->name = address == old_server ? "Old Hall" : "New Hall";
        amplifier->monitor_values.assign(27, 0);
        amplifier->monitor_values[4] = 2; // a load fault on channel 1
        amplifier->monitor_values[5] = 22;
        amplifier->blocks[4].resize(2724);
        amplifier->stage_polls = 0;
        amplifier->on_call = [this, device = amplifier.get()] { hold.at_call(device); };
        return amplifier;
    }
    // Saves the current tables and returns the project file's text, for later import.
    std::string saved_project() {
        EXPECT_TRUE(service.save_data_model_locked());
        return read_text_file(configuration_path);
    }
    // Null when no device is registered for the block.
    std::shared_ptr<orv::amp::device> registered() {
        std::shared_ptr<orv::amp::device> device;
        return orv::find_device(service, block, device) == 0 ? device : nullptr;
    }
    // A request of frame 1 as it is made: its row in `requests` gives it its id.
    orv::model frame_request(const std::string &method,
                             const std::vector<std::pair<const char *, const char *>> &extra) {
        orv::model request;
        request.set("method", method);
        request.set("status", "wait");
        request.set("frame_id", "1");
        request.set("device_id", block);
        request.set("channels", service.get_generic_model("frames").get(1).get_string("channels"));
        for (const auto &[name, text] : extra)
            request.set(name, text);
        service.get_generic_model("requests").insert(request);
        return request;
    }
    // The transactor's part: every queued write-back, in order.
    std::size_t write_back_queued() {
        std::size_t count = 0;
        for (std::size_t n = service.transaction_queue.size(); n > 0; --n) {
            orv::table_update update;
            if (!service.transaction_queue.pop(update))
                break;
            service.apply_transaction(std::move(update), true);
            ++count;
        }
        return count;
    }
    // Tables are read in a fixed order, so snapshots compare row by row.
    std::vector<orv::model> project_rows() {
        std::vector<orv::model> rows;
        for (const char *table : {"frames", "channels", "impedance_sweeps"})
            for (orv::model &row : service.get_generic_model(table).get_all())
                rows.push_back(std::move(row));
        return rows;
    }

    log_capture log;
    call_hold hold;
    std::string old_project;
    std::string moved_project;
    std::string other_project;
};

// For each load and operation: import the old project, hold the operation at its first device
// call, import the other project while it waits, then let it finish. Its write-backs must be
// queued yet leave every row of the loaded project unchanged.
TEST_F(LoadOutlived, RowsOfAnOperationALoadOutlivedChangeNothing) {
    struct operation {
        const char *what;
        const char *method;
        std::vector<std::pair<const char *, const char *>> extra;
    };
    const operation operations[] = {
        {"a frame read", "get", {}},
        {"a monitor pass", "get_monitor", {}},
        {"a frame write's sync marks", "put", {}},
        {"an impedance sweep", "calibrate", {{"channel_id", "11"}, {"calibration_type", "sweep"}}},
        {"switching the pilot tones", "put_lms", {{"channel_id", "11"}, {"enable", "1"}}},
        {"a factory reset", "factory_reset", {}},
    };
    const std::pair<const char *, const std::string *> loads[] = {
        {"another project on the same amplifier", &other_project},
        {"the frame moved to another server", &moved_project},
    };
    for (const auto &[load, project] : loads) {
        for (const operation &op : operations) {
            SCOPED_TRACE(std::string(op.what) + ", " + load);
            ASSERT_EQ(orv::import_configuration(old_project, service),
                      orv::import_result::imported);
            // Drains rows left by the import or the last round, so the later count belongs only to
            // this operation.
            write_back_queued();
            const std::shared_ptr<orv::amp::device> old_amplifier = registered();
            ASSERT_NE(old_amplifier, nullptr);
            hold.arm(old_amplifier.get());

            orv::model request = frame_request(op.method, op.extra);
            std::thread running([&] {
                orv::dispatch_request(orv::backend_request_handler_table(), request, service);
            });
            const bool reached = hold.wait_until_reached(30s);
            EXPECT_TRUE(reached) << "the operation never reached its amplifier";
            if (reached) {
                EXPECT_EQ(orv::import_configuration(*project, service),
                          orv::import_result::imported);
            }
            // The snapshot is taken while the operation is still held, so it is the loaded project
            // as imported.
            const std::vector<orv::model> loaded = project_rows();
            hold.release();
            running.join();
            // Asserted only after join, so the worker thread never outlives a failed iteration.
            ASSERT_TRUE(reached);
            EXPECT_EQ(request.get_string("status"), "done") << log.text();
            // The load registered a new device, so the old one is no longer the frame's.
            EXPECT_NE(registered(), old_amplifier);

            EXPECT_GT(write_back_queued(), 0u) << "the operation handed back no rows";
            const std::vector<orv::model> after = project_rows();
            EXPECT_EQ(after.size(), loaded.size());
            // Compares as many rows as both snapshots have; a difference in size is already
            // reported above.
            for (std::size_t i = 0; i < std::min(after.size(), loaded.size()); ++i) {
                EXPECT_EQ(after[i].id, loaded[i].id);
                EXPECT_EQ(after[i].attributes(), loaded[i].attributes()) << "row " << after[i].id;
            }
            EXPECT_TRUE(
                log.contains("Write-backs of request " + std::to_string(request.id) + " dropped"));
        }
    }

    // A request made after the load reads the new server's amplifier into
    // the rows.
    orv::model get = frame_request("get", {});
    orv::dispatch_request(orv::backend_request_handler_table(), get, service);
    EXPECT_EQ(get.get_string("status"), "done");
    write_back_queued();
    EXPECT_EQ(service.get_generic_model("frames").get(1).get_string("name"), "New Hall");
    EXPECT_EQ(service.get_generic_model("frames").get(1).get_string("synced"), "true");
}

} // namespace
} // namespace tovo_test
