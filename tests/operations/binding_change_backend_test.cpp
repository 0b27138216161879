// A frame rebound while the backend runs, as the page rebinds it: a PUT of
// the frame row that changes its Tesira server, its device id, its frame
// type or its module class. The frame's device is made anew for the new
// binding at once, the old one lets go of what it held (its server's
// connection), and the row reads "offline" with unknown levels until the new
// binding answers; then it follows the new amplifier. A deleted or added
// bound frame gives up or gets its device the same way. Two simulated Tesira
// servers (127.0.1.1 and .2; nothing listens on .3) and simulated Mirel
// amplifiers, each case in a network namespace of its own.
#include "tests/devices/simulated_tesira_server.h"
#include "tests/operations/mirel_backend.h"
#include "tests/support/network_namespace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tovo_test {
namespace {

constexpr const char *server_a = "127.0.1.1";
constexpr const char *server_b = "127.0.1.2";
constexpr const char *no_server = "127.0.1.3";
constexpr std::uint32_t amp_x = 0x1f, amp_y = 0x20, amp_absent = 0x21;

// The name of a simulated Mirel amplifier (mirel_backend's vendor).
std::string mirel_name(std::uint32_t word1) {
    char name[32];
    std::snprintf(name, sizeof name, "%08x:%08x", 0x2au, word1);
    return name;
}

// The project's frames: 1 is Tesira block "Amp1" of server A, 2 the Mirel
// amplifier X.
constexpr const char *tesira_frame = "1";
constexpr const char *mirel_frame = "2";

// Server A hosts Amp1 and Amp2, server B Amp1 and Amp3.

// Who must answer for the frame once it is rebound: a block of a server, a
// Mirel amplifier, or nobody.
struct new_binding {
    const char *server = nullptr; // a Tesira block's server
    const char *tag = nullptr;
    std::uint32_t mirel = 0; // a Mirel amplifier (0: none)
    bool answers() const { return server != nullptr || mirel != 0; }
};

struct binding_case {
    const char *name;
    const char *frame;
    std::vector<std::pair<std::string, std::string>> change; // beside the id
    new_binding then;
    // The frame was served by block Amp1 of server A, whose connection must close.
    bool leaves_server_a_amp1;
};

std::ostream &operator<<(std::ostream &out, const binding_case &c) {
    return out << c.name;
}

class BindingChange : public mirel_backend {
protected:
    BindingChange() {
        a.add_amplifier("Amp2");
        b.add_amplifier("Amp3");
        amplifiers.add(typical_amplifier(vendor, amp_x));
        amplifiers.add(typical_amplifier(vendor, amp_y));
        amplifiers.set_recording(false);
    }

    // Starts the backend with both frames bound, both answering, and a page
    // open.
    void start_bound() {
        start(project_of_frames(
                  {{{"frame_type", "tesira"}, {"device_id", "Amp1"}, {"server_address", server_a}},
                   {{"frame_type", "mirel"},
                    {"device_id", mirel_name(amp_x)},
                    {"module_class", "5"}}})
                  .c_str());
        if (HasFatalFailure())
            return;
        page.emplace();
        ASSERT_TRUE(page->wait_for("new front end connected"));
        for (const char *frame : {tesira_frame, mirel_frame})
            ASSERT_TRUE(wait_for_attribute("frames", frame, "mon_network_status", "online", 60s))
                << "frame " << frame << " never answered\n"
                << backend.read_log();
        ASSERT_EQ(a.open_connections_naming("Amp1"), 1u);
    }

    void subscribe(const std::string &frame, const std::string &attribute) {
        ASSERT_EQ(request("POST", "/api/subscribe/",
                          json_object({{"type", "frames"}, {"id", frame}, {"attr", attribute}}))
                      .status,
                  200);
    }

    // Gives the new binding a value no amplifier had before and waits for
    // the frame's rows to show it: only passes through the new device read it.
    bool follows(const std::string &frame, const new_binding &then) {
        if (then.server) {
            SimulatedTesiraServer &server = std::string(then.server) == server_a ? a : b;
            server.set_words(then.tag, 3, 1, {4242});
            return wait_for_attribute("frames", frame, "temperature_psm", "4242", 30s);
        }
        amplifiers.with_amplifier(vendor, then.mirel, [](SimulatedAmplifier &amplifier) {
            amplifier.text_replies["Dev.Pwr.Temp?1"] = "42";
        });
        return wait_for_attribute("channels", channel_ids(frame).at(0), "temperature", "42", 30s);
    }

    // The old device has let go of block Amp1's connection on server A.
    bool server_a_let_go_of_amp1() {
        return eventually([&] { return a.open_connections_naming("Amp1") == 0; }, 20s);
    }

    SimulatedTesiraServer a{{}, server_a};
    SimulatedTesiraServer b{{}, server_b};
    std::optional<websocket_client> page; // opened once the backend runs
};

class BindingChangeByPut : public BindingChange,
                           public ::testing::WithParamInterface<binding_case> {};

TEST_P(BindingChangeByPut, MakesTheDeviceAnewAndTheRowWaitsForTheNewBinding) {
    const binding_case &c = GetParam();
    start_bound();
    if (HasFatalFailure())
        return;
    subscribe(c.frame, "mon_network_status");

    std::vector<std::pair<std::string, std::string>> body{{"id", c.frame}};
    body.insert(body.end(), c.change.begin(), c.change.end());
    const auto reply =
        request("PUT", std::string("/frames/") + c.frame, json_object(body), {}, 60s);
    ASSERT_EQ(reply.status, 200) << reply.raw;

    // Not yet answered at once: no row speaks for the old binding.
    EXPECT_EQ(next_event_value(*page, "frames", c.frame, "mon_network_status", 20s),
              std::optional<std::string>("offline"))
        << backend.read_log();
    if (c.then.answers()) {
        EXPECT_TRUE(follows(c.frame, c.then)) << backend.read_log();
        EXPECT_TRUE(wait_for_attribute("frames", c.frame, "mon_network_status", "online", 30s))
            << backend.read_log();
    } else {
        EXPECT_TRUE(wait_for_attribute("frames", c.frame, "mon_frame_status", "3", 30s))
            << backend.read_log();
        EXPECT_EQ(attribute(row("frames", c.frame), "mon_network_status"), "offline");
    }
    if (c.leaves_server_a_amp1) {
        EXPECT_TRUE(server_a_let_go_of_amp1())
            << a.open_connections_naming("Amp1") << " connections for Amp1 still open\n"
            << backend.read_log();
    }
    EXPECT_EQ(log_lines_with("finds no device"), "");
}

INSTANTIATE_TEST_SUITE_P(Bindings, BindingChangeByPut,
                         ::testing::Values(binding_case{"TesiraServer",
                                                        tesira_frame,
                                                        {{"server_address", server_b}},
                                                        new_binding{server_b, "Amp1"},
                                                        true},
                                           binding_case{"TesiraServerNobodyAnswersAt",
                                                        tesira_frame,
                                                        {{"server_address", no_server}},
                                                        new_binding{},
                                                        true},
                                           binding_case{"TesiraInstanceTag",
                                                        tesira_frame,
                                                        {{"device_id", "Amp2"}},
                                                        new_binding{server_a, "Amp2"},
                                                        true},
                                           binding_case{"TesiraToMirel",
                                                        tesira_frame,
                                                        {{"frame_type", "mirel"},
                                                         {"device_id", mirel_name(amp_y)},
                                                         {"module_class", "5"}},
                                                        new_binding{nullptr, nullptr, amp_y},
                                                        true},
                                           binding_case{"MirelDeviceId",
                                                        mirel_frame,
                                                        {{"device_id", mirel_name(amp_y)}},
                                                        new_binding{nullptr, nullptr, amp_y},
                                                        false},
                                           binding_case{"MirelDeviceIdNobodyAnswersTo",
                                                        mirel_frame,
                                                        {{"device_id", mirel_name(amp_absent)}},
                                                        new_binding{},
                                                        false},
                                           binding_case{"MirelModuleClass",
                                                        mirel_frame,
                                                        {{"module_class", "6"}},
                                                        new_binding{nullptr, nullptr, amp_x},
                                                        false},
                                           binding_case{"MirelToTesira",
                                                        mirel_frame,
                                                        {{"frame_type", "tesira"},
                                                         {"device_id", "Amp3"},
                                                         {"server_address", server_b}},
                                                        new_binding{server_b, "Amp3"},
                                                        false}),
                         [](const ::testing::TestParamInfo<binding_case> &info) {
                             return std::string(info.param.name);
                         });

// A deleted frame's device goes with it: its server's connection closes.
TEST_F(BindingChange, DeletedFrameLetsGoOfItsServer) {
    start_bound();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(request("DELETE", std::string("/frames/") + tesira_frame).status, 200);
    EXPECT_TRUE(server_a_let_go_of_amp1())
        << a.open_connections_naming("Amp1") << " connections for Amp1 still open\n"
        << backend.read_log();
}

// A frame added already bound gets its device at once and is monitored.
TEST_F(BindingChange, AddedBoundFrameIsMonitored) {
    start_bound();
    if (HasFatalFailure())
        return;
    const auto reply = request(
        "POST", "/frames",
        json_object(
            {{"frame_type", "tesira"}, {"device_id", "Amp2"}, {"server_address", server_a}}));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    const std::string id = parse_json(reply.body).get<std::string>("id", "");
    ASSERT_FALSE(id.empty()) << reply.raw;
    EXPECT_TRUE(follows(id, new_binding{server_a, "Amp2"})) << backend.read_log();
    EXPECT_EQ(log_lines_with("finds no device"), "");
}

} // namespace
} // namespace tovo_test
