// Monitoring beside what holds an amplifier up, through the real backend and
// simulated Mirel amplifiers: a pilot-tone calibration that never ends, and
// an amplifier that has gone silent. Neither may hold back the status of the
// other amplifiers, nor keep the backend busy while it waits. Each case runs
// in a network namespace of its own.
#include "tests/operations/mirel_backend.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tovo_test {
namespace {

using clock = std::chrono::steady_clock;

// CPU seconds (user and system) a process has used, from /proc.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold blanks: the fields are counted after its ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> field;
    for (std::string f; fields >> f;)
        field.push_back(f);
    if (field.size() < 13)
        return 0;
    // utime and stime, fields 14 and 15 of the line (11 and 12 after ')').
    return (std::stod(field[11]) + std::stod(field[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Channel status word 1 (channel 0), bit 26: no load.
constexpr std::uint32_t no_load_bit = 1u << 26;

class MirelMonitoring : public mirel_backend {
protected:
    // Amplifiers 0x1f, 0x20, ... discovered and downloaded through a page;
    // their frames by device name.
    std::map<std::string, std::string> start_with(int count) {
        for (int n = 0; n < count; ++n)
            amplifiers.add(typical_amplifier(vendor, first + static_cast<std::uint32_t>(n)));
        start(design_frame);
        page.emplace();
        EXPECT_TRUE(page->wait_for("new front end connected"));
        std::map<std::string, std::string> found = discover(*page);
        EXPECT_EQ(found.size(), static_cast<std::size_t>(count));
        return found;
    }

    // Registers and starts a job without waiting for its end.
    std::string start_job(const std::vector<std::pair<std::string, std::string>> &members) {
        const auto registered = request("POST", "/api/job/register/", json_object(members));
        EXPECT_EQ(registered.status, 200) << registered.raw;
        const std::string id = parse_json(registered.body).get<std::string>("id", "");
        std::vector<std::pair<std::string, std::string>> started = members;
        started.emplace_back("id", id);
        EXPECT_EQ(request("POST", "/api/job/start/", json_object(started)).status, 200);
        return id;
    }

    // When each amplifier was asked for its monitor words (R36 command 34),
    // by the amplifier's word1.
    std::map<std::uint32_t, std::vector<clock::time_point>> monitor_reads() {
        std::map<std::uint32_t, std::vector<clock::time_point>> reads;
        for (const ReceivedDatagram &d : amplifiers.received_of_type(702))
            if (d.bytes.size() > 31 && d.bytes[31] == 34)
                reads[word_at(d, 12)].push_back(d.at);
        return reads;
    }

    static constexpr std::uint32_t first = 0x1f;
    std::optional<websocket_client> page; // connected once the backend runs
};

TEST_F(MirelMonitoring, ACalibrationThatNeverEndsHoldsUpNoOtherAmplifier) {
    std::map<std::string, std::string> found = start_with(3);
    ASSERT_EQ(found.size(), 3u);
    amplifiers.with_amplifier(vendor, first, [](SimulatedAmplifier &a) { a.calibration_ms = -1; });
    const std::string calibrating = found[name_of(first)];
    const std::string other_channel = channel_ids(found[name_of(first + 1)])[0];
    ASSERT_TRUE(wait_for_attribute("channels", other_channel, "mon_load_status", "0"));
    ASSERT_TRUE(wait_for_attribute("frames", calibrating, "mon_network_status", "online"));

    // The calibration holds its amplifier for about 68 s from here.
    const std::string id = start_job({{"method", "calibrate"},
                                      {"calibration_type", "ptg2"},
                                      {"device_id", name_of(first)},
                                      {"frame_id", calibrating},
                                      {"channel_id", channel_ids(calibrating)[1]}});
    ASSERT_TRUE(eventually(
        [&] { return hbx_commands(first, "Dev.Vigiltone.CalibStart=", true) == 1; }, 30s));

    const auto injected = clock::now();
    amplifiers.with_amplifier(vendor, first + 1,
                              [](SimulatedAmplifier &a) { a.monitor_words[1] |= no_load_bit; });
    ASSERT_TRUE(wait_for_attribute("channels", other_channel, "mon_load_status", "2", 40s))
        << "not within 40 s";
    const auto seen_after = clock::now() - injected;
    // Passes come once a second, so 2 s is the target; 3 s more allow for a
    // loaded machine. Held up by the calibration, it would take the rest of
    // its 68 s.
    EXPECT_LT(seen_after, 5s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(seen_after).count() << " ms";

    // Meanwhile the backend is close to idle: monitoring three amplifiers
    // once a second costs a few percent of one core. A monitoring round that
    // waits for the calibration hands its sync request back and forth
    // without a pause, which keeps a processing thread and the transactor
    // busy (a core or more). The bound of a quarter core leaves room for a
    // loaded machine, which stretches the backend's own work.
    const double cpu_before = cpu_seconds(backend.pid());
    const auto window_start = clock::now();
    std::this_thread::sleep_for(5s);
    const double window = std::chrono::duration<double>(clock::now() - window_start).count();
    const double cores = (cpu_seconds(backend.pid()) - cpu_before) / window;
    EXPECT_LT(cores, 0.25) << cores << " cores busy while the calibration runs";

    // The calibrating amplifier keeps what its last pass found.
    EXPECT_EQ(attribute(row("frames", calibrating), "mon_network_status"), "online");
    EXPECT_EQ(attribute(row("requests", id), "status"), "wait");
}

TEST_F(MirelMonitoring, ASilentAmplifierHoldsNoRoundAndShowsOfflineInThePassThatFindsIt) {
    constexpr int count = 10;
    std::map<std::string, std::string> found = start_with(count);
    ASSERT_EQ(found.size(), static_cast<std::size_t>(count));
    const std::uint32_t silent = first + count - 1;
    const std::string silent_frame = found[name_of(silent)];
    ASSERT_TRUE(wait_for_attribute("frames", silent_frame, "mon_network_status", "online"));

    // Its levels turn unknown and its row offline in the same pass, the
    // first after it fell silent: its monitor read, power read and version
    // reads go unanswered (about 1 s each), and with the third it counts as
    // offline. Not only at the retry 15 s later.
    const auto fell_silent = clock::now();
    amplifiers.with_amplifier(
        vendor, silent, [](SimulatedAmplifier &a) { a.behaviour.fault = ReplyFault::silent; });
    ASSERT_TRUE(wait_for_attribute("frames", silent_frame, "mon_network_status", "offline", 40s));
    const auto offline_after = clock::now() - fell_silent;
    // About 5 s: a second to the next pass and its three or four unanswered
    // exchanges of about 1 s each; 5 s more allow for a loaded machine. Shown
    // only at the retry, it takes 16 s or more.
    EXPECT_LT(offline_after, 10s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(offline_after).count() << " ms";
    EXPECT_EQ(attribute(row("frames", silent_frame), "mon_frame_status"), "3");

    // Over a minute, four retries of the silent one: every live amplifier is
    // still read in every round, at least every 2 s.
    amplifiers.clear_received();
    const auto window_start = clock::now();
    std::this_thread::sleep_for(60s);
    const auto window_end = clock::now();
    const auto reads = monitor_reads();
    EXPECT_GE(reads.count(silent) ? reads.at(silent).size() : 0u, 3u)
        << "the silent one is still tried every 15 s";
    for (std::uint32_t word1 = first; word1 < silent; ++word1) {
        std::vector<clock::time_point> times =
            reads.count(word1) ? reads.at(word1) : std::vector<clock::time_point>{};
        std::sort(times.begin(), times.end());
        clock::duration longest = (times.empty() ? window_end : times.front()) - window_start;
        for (std::size_t i = 1; i < times.size(); ++i)
            longest = std::max(longest, times[i] - times[i - 1]);
        if (!times.empty())
            longest = std::max(longest, window_end - times.back());
        // A round starts every second and takes a moment for live amplifiers,
        // so each is read about every second. A round held by the silent
        // one's retry (a second of time-outs) misses the next start: a gap of
        // 2 s. Below 1.8 s no round was missed; the 0.8 s over the second
        // are for a loaded machine.
        EXPECT_LT(longest, 1800ms)
            << name_of(word1) << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
            << " ms without a pass";
    }

    // Answering again, it shows online in the first pass that reads it: its
    // next retry, at most 15 s on.
    amplifiers.with_amplifier(vendor, silent,
                              [](SimulatedAmplifier &a) { a.behaviour.fault = ReplyFault::none; });
    EXPECT_TRUE(wait_for_attribute("frames", silent_frame, "mon_network_status", "online", 40s));
}

} // namespace
} // namespace tovo_test
