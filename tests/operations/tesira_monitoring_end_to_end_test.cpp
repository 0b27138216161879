// Monitoring of amplifiers behind simulated Tesira servers through the real
// backend: beside an amplifier whose monitor read the server leaves
// unanswered (each command waits 8 s for its reply), and beside a server
// that hangs with all its amplifiers, the other amplifiers' status keeps its
// pace. Each amplifier has a connection of its own to its server, so an
// unanswered command holds no other amplifier's reads. Each case runs in a
// network namespace of its own; the servers listen on port 23 of
// 198.51.100.10 and 198.51.100.1.
#include "tests/devices/simulated_tesira_server.h"
#include "tests/operations/device_backend.h"
#include "tests/operations/followed_value.h"
#include "tests/support/network_namespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovo_test {
namespace {

using clock = std::chrono::steady_clock;

long long ms(clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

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
    // A pass a second; 3 s leave a loaded machine room (twice that under the
    // sanitizers). A round that waits for Amp3's read shows the change only
    // once the read has given up, some 7 s later.
    EXPECT_LT(seen_ms, 3000 * sanitizer_slowdown);

    // Amp3 shows offline in the pass that found it silent, every level unknown.
    EXPECT_TRUE(wait_for_attribute("frames", frames["Amp3"], "mon_network_status", "offline", 20s));
    EXPECT_EQ(attribute(row("frames", frames["Amp3"]), "mon_frame_status"), "3");
    EXPECT_EQ(attribute(row("frames", frames["Amp2"]), "mon_network_status"), "online");
}

// Server A hosts 80 amplifiers and hangs for a minute, keeping its
// connections open (a hung server, or a switch that fails without resets);
// server B's one amplifier goes on beside it. B's rows follow their
// amplifier throughout; A's amplifiers all show offline within 12 s, and once
// A answers again, on new connections, online within 30 s.
class TesiraServerHang : public device_backend {};

TEST_F(TesiraServerHang, AHungServerHoldsNoOtherAmplifierAndIsReadAgainWhenItAnswers) {
    constexpr int hosted = 80;
    SimulatedTesiraServer a(TesiraServerBehaviour{}, device_side_address);
    SimulatedTesiraServer b(TesiraServerBehaviour{}, host_side_address);
    std::vector<std::vector<std::pair<std::string, std::string>>> frames;
    for (int n = 1; n <= hosted; ++n) {
        const std::string tag = "A" + std::to_string(n);
        a.add_amplifier(tag);
        frames.push_back(
            {{"frame_type", "tesira"}, {"device_id", tag}, {"server_address", a.address()}});
    }
    // Last in the frames' order: its pass comes after all of A's.
    b.add_amplifier("B1");
    frames.push_back(
        {{"frame_type", "tesira"}, {"device_id", "B1"}, {"server_address", b.address()}});
    const std::string b_frame = std::to_string(hosted + 1);

    start(project_of_frames(frames).c_str());
    if (HasFatalFailure())
        return;
    // How many of A's amplifiers show each network status.
    const auto a_shown = [&](const char *status) {
        int count = 0;
        for (const ptree &frame : rows("frames"))
            if (attribute(frame, "device_id") != "B1" &&
                attribute(frame, "mon_network_status") == status)
                ++count;
        return count;
    };
    ASSERT_TRUE(eventually([&] { return a_shown("online") == hosted; }, 60s))
        << a_shown("online") << " of A's amplifiers online";

    // B's value, counted up once a second, and the worst lag of its row.
    followed_value followed;
    b.set_words("B1", 3, 1, {static_cast<uint32_t>(followed.value())});
    ASSERT_TRUE(eventually(
        [&] {
            return attribute(row("frames", b_frame), "temperature_psm") ==
                   std::to_string(followed.value());
        },
        30s));
    clock::duration worst_lag{};
    auto next_change = clock::now();
    // Watches until `done` holds or `window` passes; counts B's value up
    // meanwhile and notes its row's lag.
    const auto watch = [&](clock::duration window, const std::function<bool()> &done) {
        const auto end = clock::now() + window;
        auto next_look = clock::now();
        while (clock::now() < end) {
            if (clock::now() >= next_change) {
                next_change += 1s;
                b.set_words("B1", 3, 1, {static_cast<uint32_t>(followed.count_up())});
            }
            const auto read_at = clock::now();
            const std::string shown = attribute(row("frames", b_frame), "temperature_psm");
            worst_lag = std::max(
                worst_lag,
                followed.lag(static_cast<int>(std::strtol(shown.c_str(), nullptr, 10)), read_at));
            if (clock::now() >= next_look) {
                next_look += 500ms;
                if (done())
                    return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };

    a.hang();
    const auto hung = clock::now();
    std::optional<clock::duration> all_offline;
    int offline_at_12s = -1;
    watch(60s, [&] {
        const int offline = a_shown("offline");
        if (offline_at_12s < 0 && clock::now() - hung >= 12s)
            offline_at_12s = offline;
        if (offline == hosted && !all_offline)
            all_offline = clock::now() - hung;
        return false;
    });
    const clock::duration lag_during_hang = worst_lag;

    a.recover();
    const auto recovered = clock::now();
    const std::size_t connections_before = a.connection_count();
    std::optional<clock::duration> all_online;
    watch(45s, [&] {
        if (a_shown("online") != hosted)
            return false;
        all_online = clock::now() - recovered;
        return true;
    });

    std::printf("[ measured ] B's row behind its amplifier: %lld ms at most during the hang, "
                "%lld ms overall\n",
                ms(lag_during_hang), ms(worst_lag));
    std::printf("[ measured ] A's amplifiers all offline %lld ms after the hang (%d of %d at "
                "12 s)\n",
                all_offline ? ms(*all_offline) : -1, offline_at_12s, hosted);
    std::printf("[ measured ] A's amplifiers all online %lld ms after A answered again\n",
                all_online ? ms(*all_online) : -1);
    std::printf("[ measured ] late rounds:\n%s", log_lines_with("Monitoring round starts").c_str());
    EXPECT_LE(worst_lag, 3s * sanitizer_slowdown) << "B's row lagged " << ms(worst_lag) << " ms";
    ASSERT_TRUE(all_offline) << offline_at_12s << " of A's amplifiers offline at 12 s";
    EXPECT_LE(*all_offline, 12s);
    ASSERT_TRUE(all_online) << a_shown("online") << " of A's amplifiers online 45 s after A "
                            << "answered again";
    EXPECT_LE(*all_online, 30s);
    EXPECT_GT(a.connection_count(), connections_before) << "new connections to A";
}

// On a server that goes on answering its other amplifiers, Amp1 and N other
// blocks leave every command unanswered; then Amp1 answers again. Its retry
// comes at most 15 s after its last try, and it runs beside the retries of the
// blocks that are still silent, not behind their time-outs: Amp1 is online
// again within 25 s, however many of its neighbours stay silent. Amp1 comes
// after the silent blocks in the frames' order, so their retries are queued
// before its own.
class TesiraSilentBlocks : public device_backend, public ::testing::WithParamInterface<int> {};

TEST_P(TesiraSilentBlocks, ARepairedAmplifierComesBackAtItsNextRetry) {
    const int silent = GetParam();
    SimulatedTesiraServer server(TesiraServerBehaviour{}, device_side_address);
    std::vector<std::string> tags;
    for (int n = 1; n <= silent; ++n)
        tags.push_back("S" + std::to_string(n));
    tags.push_back("Amp1");
    tags.push_back("Live1");
    std::vector<std::vector<std::pair<std::string, std::string>>> frames;
    for (const std::string &tag : tags) {
        if (tag != "Amp1")
            server.add_amplifier(tag);
        frames.push_back(
            {{"frame_type", "tesira"}, {"device_id", tag}, {"server_address", server.address()}});
    }
    const std::string amp1_frame = std::to_string(silent + 1);
    start(project_of_frames(frames).c_str());
    if (HasFatalFailure())
        return;
    const auto shown = [&](const char *status) {
        int count = 0;
        for (const ptree &frame : rows("frames"))
            if (attribute(frame, "device_id") != "Live1" &&
                attribute(frame, "mon_network_status") == status)
                ++count;
        return count;
    };
    ASSERT_TRUE(eventually([&] { return shown("online") == silent + 1; }, 60s))
        << shown("online") << " of " << silent + 1 << " online";

    server.change_behaviour(
        [&](TesiraServerBehaviour &b) { b.silent_blocks.insert(tags.begin(), tags.end() - 1); });
    const auto fell_silent = clock::now();
    ASSERT_TRUE(eventually([&] { return shown("offline") == silent + 1; }, 40s))
        << shown("offline") << " of " << silent + 1 << " offline";
    const auto all_offline = clock::now() - fell_silent;
    EXPECT_EQ(attribute(row("frames", std::to_string(silent + 2)), "mon_network_status"), "online")
        << "the server's answering amplifier";

    server.change_behaviour([](TesiraServerBehaviour &b) { b.silent_blocks.erase("Amp1"); });
    const auto repaired = clock::now();
    const bool back = wait_for_attribute("frames", amp1_frame, "mon_network_status", "online", 60s);
    const auto took = clock::now() - repaired;
    std::printf("[ measured ] %d silent blocks: all offline after %lld ms; Amp1 online %lld ms "
                "after it answered again\n",
                silent,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(all_offline).count()),
                back ? static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(took).count())
                     : -1LL);
    ASSERT_TRUE(back) << "Amp1 not online 60 s after it answered again";
    EXPECT_LE(took, 25s * sanitizer_slowdown);
    EXPECT_EQ(shown("offline"), silent) << "the blocks still silent";
}

INSTANTIATE_TEST_SUITE_P(Neighbours, TesiraSilentBlocks, ::testing::Values(0, 8, 32));

// A Tesira amplifier whose monitor data does not parse, or whose power read is
// refused, shows offline after three passes and online once it answers properly.
TEST_F(TesiraMonitoring, AmplifiersWhoseRepliesCannotBeReadShowOfflineUntilTheyCan) {
    std::map<std::string, std::string> frames = start_bound();
    ASSERT_FALSE(HasFailure());
    for (const char *tag : tags)
        ASSERT_TRUE(wait_for_attribute("frames", frames[tag], "mon_network_status", "online",
                                       30s * sanitizer_slowdown))
            << tag;
    ASSERT_TRUE(wait_for_attribute("frames", frames["Amp2"], "power_status", "1"));

    // Amp1's monitor data is no list of words; Amp2's power read is refused.
    // Amp3 answers throughout.
    const std::string good_monitor_data = server.attribute("Amp1", "monitorData");
    server.set_attribute("Amp1", "monitorData", "[768 0 x]");
    server.change_behaviour([](TesiraServerBehaviour &b) {
        b.scripted_replies["\"Amp2\" get ampPower "] = "-ERR unknown attribute\r\n";
    });
    const auto faulty = clock::now();
    std::map<std::string, clock::duration> offline_after;
    eventually(
        [&] {
            for (const char *tag : {"Amp1", "Amp2"})
                if (offline_after.count(tag) == 0 &&
                    attribute(row("frames", frames[tag]), "mon_network_status") == "offline")
                    offline_after[tag] = clock::now() - faulty;
            return offline_after.size() == 2;
        },
        40s * sanitizer_slowdown);
    for (const char *tag : {"Amp1", "Amp2"}) {
        SCOPED_TRACE(tag);
        if (offline_after.count(tag) == 0) {
            ADD_FAILURE() << "never shown offline";
            continue;
        }
        std::printf("[ measured ] %s: offline after %lld ms\n", tag, ms(offline_after[tag]));
        EXPECT_LT(offline_after[tag], 20s * sanitizer_slowdown);
        EXPECT_EQ(attribute(row("frames", frames[tag]), "power_status"), "1");
    }
    EXPECT_EQ(attribute(row("frames", frames["Amp3"]), "mon_network_status"), "online");

    server.set_attribute("Amp1", "monitorData", good_monitor_data);
    server.change_behaviour([](TesiraServerBehaviour &b) { b.scripted_replies.clear(); });
    const auto mended = clock::now();
    for (const char *tag : {"Amp1", "Amp2"}) {
        EXPECT_TRUE(wait_for_attribute("frames", frames[tag], "mon_network_status", "online",
                                       40s * sanitizer_slowdown))
            << tag;
        std::printf("[ measured ] %s: online again %lld ms after it answered properly\n", tag,
                    ms(clock::now() - mended));
    }
}

} // namespace
} // namespace tovo_test
