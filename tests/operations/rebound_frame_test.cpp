// A frame whose amplifier block moves to another Tesira server: no request
// for it reaches the server it left. A load replaces the tables first and
// makes the new devices after (a silent server holds that for ~30 s); until
// then the registry still holds the old server's device. Two simulated
// servers, each case in a network namespace of its own.
#include "backend/request_handlers.h"
#include "backend/service/project_files.h"
#include "backend/service/request_dispatcher.h"
#include "operations/device_makers.h"
#include "operations/device_registry.h"
#include "operations/frame_handlers.h"
#include "tests/devices/simulated_tesira_server.h"
#include "tests/model/log_capture.h"
#include "tests/operations/device_gate.h"
#include "tests/service/service_fixture.h"
#include "tests/support/network_namespace.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovo_test {
namespace {

using namespace std::chrono_literals;

class ReboundFrame : public service_fixture {
protected:
    // The frame's server before and after the move: the two addresses the
    // namespace has.
    const std::string old_address = device_side_address;
    const std::string new_address = host_side_address;

    ReboundFrame() {
        orv::service_hooks hooks = service.hooks();
        hooks.generate_devices = orv::generate_devices;
        service.set_hooks(hooks);
        // Making a device for the new server waits at the gate, as it would
        // for a server that does not answer yet.
        orv::device_makers makers = orv::standard_device_makers();
        makers.make_tesira =
            [this, inner = makers.make_tesira](const std::string &address, const std::string &tag,
                                               const orv::tesira_login_hooks &login_hooks) {
                if (address == new_address)
                    gate.pass();
                return inner(address, tag, login_hooks);
            };
        orv::set_device_makers(makers);
        orv::model settings(1);
        service.get_generic_model("settings").insert(settings);
    }
    ~ReboundFrame() override {
        gate.open();
        orv::set_device_makers({});
    }

    // Frame `id` with channels id*10+1..4, bound to block "Amp1" of `server`.
    void add_frame(int id, const std::string &server) {
        std::string channel_ids;
        for (int c = 1; c <= 4; ++c) {
            orv::model channel(id * 10 + c);
            channel.set("frame_id", std::to_string(id));
            channel.set("device_id", "Amp1");
            channel.set("frame_type", "tesira");
            service.get_generic_model("channels").insert(channel);
            if (c > 1)
                channel_ids += ' ';
            channel_ids += std::to_string(channel.id);
        }
        orv::model frame(id);
        frame.set("name", "Balcony " + std::to_string(id));
        frame.set("frame_type", "tesira");
        frame.set("device_id", "Amp1");
        frame.set("server_address", server);
        frame.set("channels", channel_ids);
        service.get_generic_model("frames").insert(frame);
    }
    orv::model frame_request(int frame, const std::string &method) {
        orv::model request;
        request.set("method", method);
        request.set("status", "wait");
        request.set("frame_id", std::to_string(frame));
        request.set("device_id", "Amp1");
        request.set("channels",
                    service.get_generic_model("frames").get(frame).get_string("channels"));
        return request;
    }

    log_capture log;
    device_gate gate;
    SimulatedTesiraServer old_server{{}, old_address};
    SimulatedTesiraServer new_server{{}, new_address};
};

// Two frames name block "Amp1", on two servers: the first in table order
// keeps the device, and no request of the second may reach the first's
// server in its place.
TEST_F(ReboundFrame, NoRequestOfACollidingFrameReachesTheOtherServer) {
    gate.open();
    add_frame(1, old_address);
    add_frame(2, new_address);
    orv::generate_devices(service, false);
    ASSERT_TRUE(log.contains("Device key collision: frame 2"));

    struct example {
        const char *method;
        std::vector<std::pair<const char *, const char *>> attributes;
        // A monitor pass, back every second, does not log its refusal.
        bool logged = true;
    };
    const example examples[] = {
        {"get", {}},
        {"put", {}},
        {"get_monitor", {}, false},
        {"put_diffs", {{"channel_id", "21"}, {"attenuation", "-3.000000"}}},
        {"set_mute", {{"channel_id", "21"}, {"mute", "1"}}},
        {"calibrate", {{"channel_id", "21"}}},
        {"calibrate", {{"channel_id", "21"}, {"calibration_type", "sweep"}}},
        {"factory_reset", {}},
        {"set_power_status", {{"power_status", "1"}}},
        {"put_lms", {{"channel_id", "21"}, {"enable", "1"}}},
    };
    const std::string refusal = "finds no device: its device was made for server " + old_address +
                                ", frame 2 is bound to server " + new_address + "\n";
    std::size_t refusals = 0;
    for (const example &e : examples) {
        SCOPED_TRACE(e.method);
        const std::size_t old_commands = old_server.commands().size();
        orv::model request = frame_request(2, e.method);
        for (const auto &[name, text] : e.attributes)
            request.set(name, text);
        orv::dispatch_request(orv::backend_request_handler_table(), request, service);
        EXPECT_EQ(request.get_string("status"), "fail");
        EXPECT_EQ(old_server.commands().size(), old_commands);
        EXPECT_TRUE(new_server.commands().empty());
        // Refused by the lookup, not by a check before it.
        const std::string text = log.text();
        std::size_t found = 0;
        for (std::size_t at = text.find(refusal); at != std::string::npos;
             at = text.find(refusal, at + 1))
            ++found;
        refusals += e.logged ? 1 : 0;
        EXPECT_EQ(found, refusals);
    }

    // The frame that keeps the device is served by its own server.
    orv::model get = frame_request(1, "get");
    orv::handle_frame_io(get, service);
    EXPECT_EQ(get.get_string("status"), "done");
    EXPECT_TRUE(new_server.commands().empty());
}

// An import moves "Amp1" to the new server while that server's device is
// still being made: a monitor pass leaves the frame out, a sync's read waits
// for the new device, and the old server hears nothing.
TEST_F(ReboundFrame, WhileALoadRebuildsTheDevicesNoRequestReachesTheOldServer) {
    add_frame(1, old_address);
    ASSERT_TRUE(service.save_data_model_locked());
    orv::generate_devices(service, false);
    std::string moved = read_text_file(configuration_path);
    const std::string::size_type at = moved.find(old_address);
    ASSERT_NE(at, std::string::npos);
    moved.replace(at, old_address.size(), new_address);

    std::thread loading([&] {
        EXPECT_EQ(orv::import_configuration(moved, service), orv::import_result::imported);
    });
    ASSERT_TRUE(gate.wait_for_a_make(30s));
    ASSERT_EQ(service.get_generic_model("frames").get(1).get_string("server_address"), new_address);
    const std::size_t old_commands = old_server.commands().size();

    orv::model pass = frame_request(1, "get_monitor");
    orv::handle_frame_io(pass, service);
    EXPECT_EQ(pass.get_string("status"), "done") << "left out of this round";

    orv::model get = frame_request(1, "get");
    std::thread getting([&] { orv::handle_frame_io(get, service); });
    EXPECT_TRUE(eventually([&] { return log.contains("waits for the devices to be rebuilt"); }))
        << log.text();
    EXPECT_EQ(old_server.commands().size(), old_commands);

    gate.open();
    loading.join();
    getting.join();
    EXPECT_EQ(get.get_string("status"), "done") << log.text();
    EXPECT_EQ(old_server.commands().size(), old_commands) << "the old server was read";
    EXPECT_FALSE(new_server.commands().empty());

    // The next round's pass reads the new server.
    const std::size_t new_commands = new_server.commands().size();
    orv::model next = frame_request(1, "get_monitor");
    orv::handle_frame_io(next, service);
    EXPECT_EQ(next.get_string("status"), "done");
    EXPECT_GT(new_server.commands().size(), new_commands);
    EXPECT_EQ(old_server.commands().size(), old_commands);
}

} // namespace
} // namespace tovo_test
