// Every configuration load (working copy, import, sync rollback and cancel)
// rebuilds the device registry, and making a device talks to its amplifier:
// a dead Mirel amplifier costs seconds, a silent Tesira server up to 30 s.
// Meanwhile model_mutex must be free, so that sync starts and saves go on,
// and a frame whose binding the load changed must not be handed the device
// of its old binding.
#include "backend/service/configuration_handlers.h"
#include "backend/service/project_files.h"
#include "operations/device_registry.h"
#include "operations/network_discovery.h"
#include "operations/sync_transaction.h"
#include "operations/tesira_xml.h"
#include "tests/operations/device_gate.h"
#include "tests/operations/registry_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// A binding change announced before the tables change is settled by the
// rebuild that follows it; when that rebuild never comes (the work between
// them throws), the change is withdrawn, and a frame request whose device
// does not serve its frame fails at once (or finds the device a rebuild made)
// instead of waiting out the rebuild's time limit.
class UnfinishedBindingChange : public LoadRebuild {
protected:
    UnfinishedBindingChange() {
        // The frame's device no longer serves it, and no rebuild is owed.
        orv::model change(frame_id);
        change.set("module_class", "6");
        EXPECT_TRUE(frames.update(change));
    }

    void expect_no_request_waits_after(const std::function<void()> &failing_change) {
        EXPECT_ANY_THROW(failing_change());
        std::packaged_task<orv::frame_device()> read([this] {
            std::shared_ptr<orv::amp::device> device;
            return orv::find_frame_device(service, frame_request("get"), orv::rebuild_wait::wait,
                                          device);
        });
        std::future<orv::frame_device> found = read.get_future();
        const auto started = std::chrono::steady_clock::now();
        std::thread reading(std::move(read));
        // Answered at once; 10 s leave room for a busy machine.
        const bool answered = found.wait_for(10s) == std::future_status::ready;
        reading.join();
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(answered) << "the frame request waited " << waited.count()
                              << " s for a rebuild that never came";
        EXPECT_NE(found.get(), orv::frame_device::rebuilding);
    }
};

TEST_F(UnfinishedBindingChange, DiscoveryThatFails) {
    orv::device_makers makers = fakes.makers();
    makers.discover = []() -> std::vector<orv::discovered_amplifier> {
        throw std::runtime_error("the discovery socket is gone");
    };
    orv::set_device_makers(makers);
    expect_no_request_waits_after([this] { orv::refresh_network(service, ""); });
}

TEST_F(UnfinishedBindingChange, ATesiraRebindThatFails) {
    // A frame of the block's name that no merge takes: a value the merge
    // rules must read is no number.
    add_frame({{"name", "Amp1"}, {"flexi_desired_vpl", "loud"}});
    expect_no_request_waits_after(
        [this] { orv::assoc_tesira_server(service, "198.51.100.10", "Amp1"); });
}

TEST_F(UnfinishedBindingChange, AnImportThatFailsAfterTheLoad) {
    ASSERT_TRUE(service.save_data_model_locked());
    const std::string text = tovo_test::read_text_file(configuration_path);
    orv::service_hooks hooks = service.hooks();
    hooks.list_network_interfaces = []() -> std::vector<orv::network_interface_entry> {
        throw std::runtime_error("the interfaces cannot be listed");
    };
    service.set_hooks(hooks);
    expect_no_request_waits_after([&] { orv::import_configuration(text, service); });
}

// A change withdrawn beside another that is still owed, announced before it
// or after it, leaves the other owed: requests wait for its rebuild.
TEST_F(UnfinishedBindingChange, AWithdrawnChangeLeavesAnotherOneOwed) {
    for (const bool owed_first : {true, false}) {
        SCOPED_TRACE(owed_first ? "owed first" : "withdrawn first");
        std::optional<orv::binding_change> owed;
        if (owed_first)
            owed.emplace(service.devices);
        { const orv::binding_change withdrawn(service.devices); }
        if (!owed_first)
            owed.emplace(service.devices);
        std::shared_ptr<orv::amp::device> device;
        EXPECT_EQ(orv::find_frame_device(service, frame_request("get_monitor"),
                                         orv::rebuild_wait::skip, device),
                  orv::frame_device::rebuilding);
        orv::generate_devices(service, false);
        EXPECT_EQ(orv::find_frame_device(service, frame_request("get_monitor"),
                                         orv::rebuild_wait::skip, device),
                  orv::frame_device::found);
        owed.reset();
        // The frame is left to a device that does not serve it, as before.
        orv::model change(frame_id);
        change.set("module_class", owed_first ? "5" : "6");
        ASSERT_TRUE(frames.update(change));
    }
}

// A request that waits for a rebuild does not hold the backend's stop up.
TEST_F(LoadRebuild, AWaitingRequestGivesUpWhenTheBackendStops) {
    // A binding change whose rebuild has not come yet.
    const orv::binding_change announced(service.devices);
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
