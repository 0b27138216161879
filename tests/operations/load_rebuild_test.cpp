// Every configuration load (working copy, import, sync rollback and cancel)
// rebuilds the device registry, and making a device talks to its amplifier:
// a dead Mirel amplifier costs seconds, a silent Tesira server up to 30 s.
// Meanwhile model_mutex must be free, so that sync starts and saves go on.
#include "backend/service/configuration_handlers.h"
#include "backend/service/project_files.h"
#include "operations/device_registry.h"
#include "operations/sync_transaction.h"
#include "tests/operations/registry_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Holds every Mirel device make until opened, as an amplifier that does not
// answer holds it.
class device_gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // True once a make waits at the gate (bounded by `limit`).
    bool wait_for_a_make(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return waiting_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

class LoadRebuild : public tovo_test::registry_fixture {
protected:
    static constexpr const char *amplifier = "0000002a:0000001f";

    LoadRebuild() {
        orv::service_hooks hooks = service.hooks();
        hooks.generate_devices = orv::generate_devices;
        service.set_hooks(hooks);
        orv::model frame;
        frame.set("name", "Stage");
        frame.set("frame_type", "mirel");
        frame.set("module_class", "5");
        frame.set("device_id", amplifier);
        frames.insert(frame);
        orv::model settings(1);
        service.get_generic_model("settings").insert(settings);
        EXPECT_TRUE(service.save_data_model_locked());
        orv::generate_devices(service, false);
    }

    std::shared_ptr<orv::amp::device> registered() {
        std::shared_ptr<orv::amp::device> device;
        return orv::find_device(service, amplifier, device) == 0 ? device : nullptr;
    }
    orv::model sync_request(const char *status, const char *direction = nullptr) {
        orv::model request;
        request.set("method", "sync");
        request.set("status", status);
        if (direction)
            request.set("direction", direction);
        service.get_generic_model("requests").insert(request);
        return request;
    }

    // Runs `load` while every device make waits at a gate; once the rebuild
    // waits for its device, a sync start and a save must get through.
    void expect_model_free_while_devices_are_made(const std::function<void()> &load) {
        device_gate gate;
        orv::device_makers makers = fakes.makers();
        makers.make_mirel = [&gate, inner = makers.make_mirel](const std::string &name,
                                                               const std::string &module_class) {
            gate.pass();
            return inner(name, module_class);
        };
        orv::set_device_makers(makers);
        std::thread loading(load);

        if (!gate.wait_for_a_make(30s)) {
            ADD_FAILURE() << "the load never made its device";
            gate.open();
            loading.join();
            return;
        }
        std::packaged_task<bool()> probe([this] {
            orv::model get = sync_request("start", "get");
            orv::handle_sync_start(get, service);
            return get.equals("status", "wait") && service.save_data_model_locked();
        });
        std::future<bool> probed = probe.get_future();
        std::thread probing(std::move(probe));
        // Free, the probe takes milliseconds; held, it would wait for the
        // gate, which opens only below: 30 s is margin for a loaded machine.
        const bool got_through = probed.wait_for(30s) == std::future_status::ready;
        EXPECT_TRUE(got_through) << "a sync start and a save waited for the device rebuild";
        gate.open();
        loading.join();
        probing.join();
        EXPECT_TRUE(probed.get());
        orv::set_device_makers(fakes.makers());
    }
};

TEST_F(LoadRebuild, WorkingCopyLoadMakesItsDevicesOutsideTheModelLock) {
    const auto before = registered();
    expect_model_free_while_devices_are_made([this] {
        orv::model request;
        request.set("method", "load_working_copy");
        orv::handle_load_working_copy(request, service);
        EXPECT_EQ(request.get_string("status"), "done");
    });
    // The load ends with its devices in place.
    ASSERT_NE(registered(), nullptr);
    EXPECT_NE(registered(), before);
}

TEST_F(LoadRebuild, ImportMakesItsDevicesOutsideTheModelLock) {
    const std::string text = tovo_test::read_text_file(configuration_path);
    const auto before = registered();
    expect_model_free_while_devices_are_made(
        [&] { EXPECT_EQ(orv::import_configuration(text, service), orv::import_result::imported); });
    ASSERT_NE(registered(), nullptr);
    EXPECT_NE(registered(), before);
}

TEST_F(LoadRebuild, RollbackAndCancelMakeTheirDevicesOutsideTheModelLock) {
    for (const char *status : {"rollback", "cancel"}) {
        SCOPED_TRACE(status);
        orv::model get = sync_request("start", "get");
        orv::handle_sync_start(get, service);
        ASSERT_EQ(get.get_string("status"), "wait");
        // An amplifier offline before a rollback stays marked so.
        registered()->set_offline();
        const auto before = registered();

        orv::model restore = sync_request(status);
        restore.set("sync_request_id", std::to_string(get.id));
        expect_model_free_while_devices_are_made(
            [&] { orv::handle_sync_rollback(restore, service); });
        EXPECT_EQ(restore.get_string("status"), std::string(status) == "cancel" ? "done" : "start");
        ASSERT_NE(registered(), nullptr);
        EXPECT_NE(registered(), before);
        EXPECT_TRUE(registered()->is_offline());
    }
}

} // namespace
