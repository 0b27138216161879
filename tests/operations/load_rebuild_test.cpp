// Every configuration load (working copy, import, sync rollback and cancel)
// rebuilds the device registry, and making a device talks to its amplifier:
// a dead Mirel amplifier costs seconds, a silent Tesira server up to 30 s.
// Meanwhile model_mutex must be free, so that sync starts and saves go on,
// and a frame whose binding the load changed must not be handed the device
// of its old binding.
#include "backend/service/configuration_handlers.h"
#include "backend/service/project_files.h"
#include "operations/device_registry.h"
#include "operations/sync_transaction.h"
#include "tests/operations/device_gate.h"
#include "tests/operations/registry_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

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
        frame_id = frame.id;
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
    // Binds the frame to another module class (the amplifier's address
    // changes with it) and rebuilds the devices; `save` writes it to the
    // configuration file first.
    void bind_to_module_class(const char *module_class, bool save) {
        orv::model change(frame_id);
        change.set("module_class", module_class);
        ASSERT_TRUE(frames.update(change));
        if (save) {
            ASSERT_TRUE(service.save_data_model_locked());
        }
        orv::generate_devices(service, false);
    }
    orv::model frame_request(const char *method) {
        orv::model request;
        request.set("method", method);
        request.set("frame_id", std::to_string(frame_id));
        request.set("device_id", amplifier);
        return request;
    }

    // Runs `load`, which binds the frame to `module_class`, while every
    // device make waits at a gate. Once the rebuild waits for its device, a
    // sync start and a save must get through, and the frame's requests must
    // not be handed the device of its old binding: a monitor pass is left
    // out, a read waits for the device of the new one.
    void expect_model_free_while_devices_are_made(const std::function<void()> &load,
                                                  const std::string &module_class) {
        tovo_test::device_gate gate;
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

        std::shared_ptr<orv::amp::device> skipped;
        EXPECT_EQ(orv::find_frame_device(service, frame_request("get_monitor"),
                                         orv::rebuild_wait::skip, skipped),
                  orv::frame_device::rebuilding);
        EXPECT_EQ(skipped, nullptr);
        std::packaged_task<std::shared_ptr<orv::amp::device>()> read([this] {
            std::shared_ptr<orv::amp::device> device;
            orv::find_frame_device(service, frame_request("get"), orv::rebuild_wait::wait, device);
            return device;
        });
        std::future<std::shared_ptr<orv::amp::device>> found = read.get_future();
        std::thread reading(std::move(read));

        // Free, the probe takes milliseconds; held, it would wait for the
        // gate, which opens only below: 30 s is margin for a loaded machine.
        const bool got_through = probed.wait_for(30s) == std::future_status::ready;
        EXPECT_TRUE(got_through) << "a sync start and a save waited for the device rebuild";
        EXPECT_EQ(found.wait_for(100ms), std::future_status::timeout)
            << "a read was handed a device before the new ones were made";
        gate.open();
        loading.join();
        probing.join();
        reading.join();
        EXPECT_TRUE(probed.get());
        const auto device = std::dynamic_pointer_cast<tovo_test::fake_device>(found.get());
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->made_from, std::string("mirel ") + amplifier + " " + module_class);
        EXPECT_EQ(device, registered());
        orv::set_device_makers(fakes.makers());
    }

    int frame_id = 0;
};

TEST_F(LoadRebuild, WorkingCopyLoadMakesItsDevicesOutsideTheModelLock) {
    bind_to_module_class("6", true);
    bind_to_module_class("5", false);
    const auto before = registered();
    expect_model_free_while_devices_are_made(
        [this] {
            orv::model request;
            request.set("method", "load_working_copy");
            orv::handle_load_working_copy(request, service);
            EXPECT_EQ(request.get_string("status"), "done");
        },
        "6");
    // The load ends with its devices in place.
    ASSERT_NE(registered(), nullptr);
    EXPECT_NE(registered(), before);
}

TEST_F(LoadRebuild, ImportMakesItsDevicesOutsideTheModelLock) {
    bind_to_module_class("6", true);
    const std::string text = tovo_test::read_text_file(configuration_path);
    bind_to_module_class("5", true);
    const auto before = registered();
    expect_model_free_while_devices_are_made(
        [&] { EXPECT_EQ(orv::import_configuration(text, service), orv::import_result::imported); },
        "6");
    ASSERT_NE(registered(), nullptr);
    EXPECT_NE(registered(), before);
}

TEST_F(LoadRebuild, RollbackAndCancelMakeTheirDevicesOutsideTheModelLock) {
    for (const char *status : {"rollback", "cancel"}) {
        SCOPED_TRACE(status);
        orv::model get = sync_request("start", "get");
        orv::handle_sync_start(get, service);
        ASSERT_EQ(get.get_string("status"), "wait");
        // The copy the sync made holds module class 5.
        bind_to_module_class("6", false);
        // An amplifier offline before a rollback stays marked so.
        registered()->set_offline();
        const auto before = registered();

        orv::model restore = sync_request(status);
        restore.set("sync_request_id", std::to_string(get.id));
        expect_model_free_while_devices_are_made(
            [&] { orv::handle_sync_rollback(restore, service); }, "5");
        EXPECT_EQ(restore.get_string("status"), std::string(status) == "cancel" ? "done" : "start");
        ASSERT_NE(registered(), nullptr);
        EXPECT_NE(registered(), before);
        EXPECT_TRUE(registered()->is_offline());
    }
}

// A request that waits for a rebuild does not hold the backend's stop up.
TEST_F(LoadRebuild, AWaitingRequestGivesUpWhenTheBackendStops) {
    // A binding change whose rebuild has not come yet.
    service.devices.announce_binding_change();
    orv::model change(frame_id);
    change.set("module_class", "6");
    ASSERT_TRUE(frames.update(change));
    std::packaged_task<orv::frame_device()> read([this] {
        std::shared_ptr<orv::amp::device> device;
        return orv::find_frame_device(service, frame_request("get"), orv::rebuild_wait::wait,
                                      device);
    });
    std::future<orv::frame_device> found = read.get_future();
    std::thread reading(std::move(read));
    EXPECT_EQ(found.wait_for(100ms), std::future_status::timeout);
    service.quit();
    // Well inside the wait's own limit of 45 s.
    EXPECT_EQ(found.wait_for(20s), std::future_status::ready);
    reading.join();
    EXPECT_EQ(found.get(), orv::frame_device::rebuilding);
}

} // namespace
