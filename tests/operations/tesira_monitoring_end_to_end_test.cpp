// Monitoring of amplifiers behind one simulated Tesira server through the
// real backend, beside an amplifier whose monitor read the server leaves
// unanswered (each command waits 8 s for its reply): the other amplifiers'
// status keeps its pace. Each amplifier has a connection of its own to the
// server, so an unanswered command holds no other amplifier's reads. Each
// case runs in a network namespace of its own; the server listens on
// 198.51.100.10:23.
#include "tests/devices/simulated_tesira_server.h"
#include "tests/operations/device_backend.h"
#include "tests/support/network_namespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace tovo_test {
namespace {

using clock = std::chrono::steady_clock;

class TesiraMonitoring : public device_backend {
protected:
    TesiraMonitoring() : server(TesiraServerBehaviour{}, device_side_address) {
        for (const char *tag : tags) {
            if (std::string(tag) != "Amp1")
                server.add_amplifier(tag);
            server.set_attribute(tag, "ampName", std::string("\"Stage ") + tag + "\"");
        }
    }

    // Binds the three amplifiers as the page does; their frames by tag.
    std::map<std::string, std::string> start_bound() {
        start(empty_project);
        page.emplace();
        EXPECT_TRUE(page->wait_for("new front end connected"));
        for (const char *tag : tags)
            EXPECT_EQ(run_job(*page, {{"method", "assoc_tesira"},
                                      {"server_address", device_side_address},
                                      {"instance_tag", tag}}),
                      "done");
        std::map<std::string, std::string> frames;
        for (const ptree &frame : rows("frames"))
            frames[attribute(frame, "device_id")] = attribute(frame, "id");
        return frames;
    }

    std::size_t monitor_reads_of(const std::string &tag) {
        const std::vector<std::string> lines = server.commands();
        const std::string line = "\"" + tag + "\" get monitorData";
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string &l) { return l.rfind(line, 0) == 0; }));
    }

    static constexpr const char *tags[] = {"Amp1", "Amp2", "Amp3"};
    SimulatedTesiraServer server;
    std::optional<websocket_client> page;
};

TEST_F(TesiraMonitoring, AnUnansweredMonitorReadHoldsBackNoOtherAmplifier) {
    std::map<std::string, std::string> frames = start_bound();
    ASSERT_EQ(frames.size(), 3u);
    for (const char *tag : tags)
        ASSERT_TRUE(wait_for_attribute("frames", frames[tag], "mon_network_status", "online"))
            << tag;
    const std::string watched = channel_ids(frames["Amp1"])[0];
    ASSERT_TRUE(wait_for_attribute("channels", watched, "mon_load_status", "0"));

    // Amp3's next monitor read waits out the 8 s reply limit.
    server.change_behaviour(
        [](TesiraServerBehaviour &b) { b.unanswered_commands.insert("\"Amp3\" get monitorData"); });
    const std::size_t reads_before = monitor_reads_of("Amp3");
    ASSERT_TRUE(eventually([&] { return monitor_reads_of("Amp3") > reads_before; }, 10s));
    std::this_thread::sleep_for(500ms);

    const auto injected = clock::now();
    server.set_attribute("Amp1", "monitorData", tesira_monitor_data(kTesiraChannelNoLoad));
    ASSERT_TRUE(wait_for_attribute("channels", watched, "mon_load_status", "2", 20s));
    const long long seen_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - injected).count();
    std::printf("[ measured ] the change reached its rows after %lld ms\n", seen_ms);
    // A pass a second; 3 s leave a loaded machine room. A round that waits
    // for Amp3's read shows the change only once the read has given up, some
    // 7 s later.
    EXPECT_LT(seen_ms, 3000);

    // Amp3 shows offline in the pass that found it silent, every level unknown.
    EXPECT_TRUE(wait_for_attribute("frames", frames["Amp3"], "mon_network_status", "offline", 20s));
    EXPECT_EQ(attribute(row("frames", frames["Amp3"]), "mon_frame_status"), "3");
    EXPECT_EQ(attribute(row("frames", frames["Amp2"]), "mon_network_status"), "online");
}

} // namespace
} // namespace tovo_test
