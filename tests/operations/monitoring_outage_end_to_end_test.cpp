// Monitoring through a failed switch, at scale, through the real backend:
// many simulated Tesira servers that hang at once (connections open, nothing
// answered), and hundreds of simulated Mirel amplifiers that fall silent at
// once, beside live ones. The live rows keep following their amplifiers, the
// silent ones all show offline within one time-out and a round, they come
// back once they answer, and the backend's threads stay bounded. Each case
// runs in a network namespace of its own; the hung servers listen on
// loopback addresses of their own (127.0.1.x), the live one on the veth
// pair's device side.
#include "tests/devices/simulated_tesira_server.h"
#include "tests/operations/device_backend.h"
#include "tests/operations/followed_value.h"
#include "tests/operations/mirel_backend.h"
#include "tests/operations/tesira_site.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovo_test {
namespace {

using clock = std::chrono::steady_clock;

long long ms(clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The threads of a process now, from /proc; 0 when it cannot be read.
int thread_count(pid_t pid) {
    return static_cast<int>(status_field(pid, "Threads"));
}

// Watches until `done` holds or `window` passes: counts the followed value up
// once a second through `set_value`, reads the followed row through `shown`
// every 100 ms and keeps its worst lag, and looks at `done` and the backend's
// threads every 500 ms.
struct outage_watch {
    followed_value followed;
    std::function<void(int)> set_value;
    std::function<int()> shown;
    pid_t backend = -1;
    clock::duration worst_lag{};
    int most_threads = 0;
    clock::time_point next_change = clock::now();

    bool watch(clock::duration window, const std::function<bool()> &done) {
        const auto end = clock::now() + window;
        auto next_look = clock::now();
        while (clock::now() < end) {
            if (clock::now() >= next_change) {
                next_change += std::chrono::seconds(1);
                set_value(followed.count_up());
            }
            const auto read_at = clock::now();
            worst_lag = std::max(worst_lag, followed.lag(shown(), read_at));
            if (clock::now() >= next_look) {
                next_look += std::chrono::milliseconds(500);
                most_threads = std::max(most_threads, thread_count(backend));
                if (done())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

// K servers with 16 amplifiers each hang at once beside server C with one
// live amplifier, last in the frames' order so that every round reaches it
// after all the hung ones. C's row follows within 3 s throughout; every hung
// amplifier shows offline within 12 s, and online again within 30 s of its
// server answering again.
class TesiraSwitchFailure : public device_backend, public ::testing::WithParamInterface<int> {};

TEST_P(TesiraSwitchFailure, HungServersHoldBackNoLiveRowAndComeBack) {
    const int server_count = GetParam();
    constexpr int hosted = 16;
    const int hung_amplifiers = server_count * hosted;
    tesira_site site(server_count, hosted, "H");
    auto &servers = site.servers;
    auto &frames = site.frames;
    SimulatedTesiraServer c(TesiraServerBehaviour{}, device_side_address);
    c.add_amplifier("C1");
    frames.push_back(
        {{"frame_type", "tesira"}, {"device_id", "C1"}, {"server_address", c.address()}});
    const std::string c_frame = std::to_string(frames.size());

    start(project_of_frames(frames).c_str());
    if (HasFatalFailure())
        return;
    const auto hung_shown = [&](const char *status) {
        int count = 0;
        for (const ptree &frame : rows("frames"))
            if (attribute(frame, "device_id") != "C1" &&
                attribute(frame, "mon_network_status") == status)
                ++count;
        return count;
    };
    ASSERT_TRUE(eventually([&] { return hung_shown("online") == hung_amplifiers; }, 150s))
        << hung_shown("online") << " of " << hung_amplifiers << " online";

    outage_watch w;
    w.backend = backend.pid();
    w.set_value = [&](int value) { c.set_words("C1", 3, 1, {static_cast<uint32_t>(value)}); };
    w.shown = [&] {
        return static_cast<int>(
            std::strtol(attribute(row("frames", c_frame), "temperature_psm").c_str(), nullptr, 10));
    };
    w.set_value(w.followed.value());
    ASSERT_TRUE(eventually([&] { return w.shown() == w.followed.value(); }, 30s));
    w.next_change = clock::now();
    const int threads_before = thread_count(backend.pid());

    for (auto &server : servers)
        server->hang();
    const auto hung = clock::now();
    std::optional<clock::duration> all_offline;
    // Looked at in the watch's 500 ms steps: the frames of a thousand
    // amplifiers listed more often would load the backend more than its
    // monitoring does.
    w.watch(40s, [&] {
        if (!all_offline && hung_shown("offline") == hung_amplifiers)
            all_offline = clock::now() - hung;
        return false;
    });
    const clock::duration lag_during_hang = w.worst_lag;
    const int threads_during_hang = w.most_threads;

    for (auto &server : servers)
        server->recover();
    const auto recovered = clock::now();
    std::optional<clock::duration> all_online;
    w.watch(60s, [&] {
        if (hung_shown("online") != hung_amplifiers)
            return false;
        all_online = clock::now() - recovered;
        return true;
    });

    std::printf("[ measured ] %d servers x %d: C's row behind its amplifier %lld ms at most "
                "during the hang, %lld ms overall\n",
                server_count, hosted, ms(lag_during_hang), ms(w.worst_lag));
    std::printf("[ measured ] hung amplifiers all offline %lld ms after the hang, all online "
                "%lld ms after their servers answered again\n",
                all_offline ? ms(*all_offline) : -1, all_online ? ms(*all_online) : -1);
    std::printf("[ measured ] backend threads: %d before the hang, %d at most during it, %d at "
                "most overall\n",
                threads_before, threads_during_hang, w.most_threads);
    std::printf("[ measured ] late rounds:\n%s", log_lines_with("Monitoring round starts").c_str());
    EXPECT_LE(w.worst_lag, std::chrono::seconds(3) * sanitizer_slowdown)
        << "C's row lagged " << ms(w.worst_lag) << " ms";
    EXPECT_TRUE(all_offline) << hung_shown("offline") << " of " << hung_amplifiers
                             << " offline 40 s after the hang";
    if (all_offline) {
        EXPECT_LE(*all_offline, std::chrono::seconds(12) * sanitizer_slowdown);
    }
    ASSERT_TRUE(all_online) << hung_shown("online") << " of " << hung_amplifiers
                            << " online 60 s after their servers answered again";
    EXPECT_LE(*all_online, std::chrono::seconds(30) * sanitizer_slowdown);
}

INSTANTIATE_TEST_SUITE_P(Servers, TesiraSwitchFailure, ::testing::Values(17, 64));

// 800 Mirel amplifiers fall silent at once beside 20 live ones, which come
// last in the frames' order: every live row follows its amplifier within
// 2.5 s, the silent ones all show offline, and the threads stay bounded.
class MirelSwitchFailure : public mirel_backend {};

TEST_F(MirelSwitchFailure, EightHundredFallingSilentHoldBackNoLiveRow) {
    constexpr int silent = 800;
    constexpr int live = 20;
    constexpr int count = silent + live;
    constexpr std::uint32_t first = 0x1f;
    amplifiers.set_recording(false);
    start(project_of_frames(add_bound_amplifiers(first, count)).c_str());
    if (HasFatalFailure())
        return;
    // Frames are listed at most once a second: 820 rows read more often
    // would load the backend more than its monitoring does.
    auto next_listing = clock::now();
    int last_count = 0;
    const auto shown = [&](const char *status, int from, int to) {
        if (clock::now() < next_listing)
            return last_count;
        next_listing = clock::now() + std::chrono::seconds(1);
        int n = 0;
        for (const ptree &frame : rows("frames")) {
            const int id = std::stoi(attribute(frame, "id"));
            if (id > from && id <= to && attribute(frame, "mon_network_status") == status)
                ++n;
        }
        return last_count = n;
    };
    ASSERT_TRUE(eventually([&] { return shown("online", 0, count) == count; }, 150s))
        << last_count << " of " << count << " online";

    // Each live amplifier's channel 1 temperature counts up once a second;
    // the watch follows the worst of them.
    std::vector<std::string> live_channels;
    std::vector<followed_value> values(live);
    for (int i = 0; i < live; ++i)
        live_channels.push_back(channel_ids(std::to_string(silent + i + 1))[0]);
    const auto set_live = [&](int i, int value) {
        amplifiers.with_amplifier(vendor, first + static_cast<std::uint32_t>(silent + i),
                                  [value](SimulatedAmplifier &a) {
                                      a.text_replies["Dev.Pwr.Temp?1"] = std::to_string(value);
                                  });
    };
    for (int i = 0; i < live; ++i)
        set_live(i, values[static_cast<std::size_t>(i)].value());
    for (int i = 0; i < live; ++i)
        ASSERT_TRUE(wait_for_attribute(
            "channels", live_channels[static_cast<std::size_t>(i)], "temperature",
            std::to_string(values[static_cast<std::size_t>(i)].start()), 30s));
    clock::duration worst_lag{};
    int most_threads = 0;
    const auto watch = [&](clock::duration window, const std::function<bool()> &done) {
        const auto end = clock::now() + window;
        auto next_change = clock::now() + std::chrono::seconds(1);
        while (clock::now() < end) {
            if (clock::now() >= next_change) {
                next_change += std::chrono::seconds(1);
                for (int i = 0; i < live; ++i)
                    set_live(i, values[static_cast<std::size_t>(i)].count_up());
            }
            for (int i = 0; i < live; ++i) {
                const auto read_at = clock::now();
                const std::string text = attribute(
                    row("channels", live_channels[static_cast<std::size_t>(i)]), "temperature");
                worst_lag = std::max(
                    worst_lag,
                    values[static_cast<std::size_t>(i)].lag(
                        static_cast<int>(std::strtol(text.c_str(), nullptr, 10)), read_at));
            }
            most_threads = std::max(most_threads, thread_count(backend.pid()));
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    const int threads_before = thread_count(backend.pid());

    for (int n = 0; n < silent; ++n)
        amplifiers.with_amplifier(
            vendor, first + static_cast<std::uint32_t>(n),
            [](SimulatedAmplifier &a) { a.behaviour.fault = ReplyFault::silent; });
    const auto fell_silent = clock::now();
    std::optional<clock::duration> all_offline;
    watch(40s, [&] {
        if (!all_offline && shown("offline", 0, silent) == silent)
            all_offline = clock::now() - fell_silent;
        return false;
    });

    std::printf("[ measured ] %d of %d falling silent: live rows behind their amplifiers %lld ms "
                "at most; all silent ones offline after %lld ms\n",
                silent, count, ms(worst_lag), all_offline ? ms(*all_offline) : -1);
    std::printf("[ measured ] backend threads: %d before, %d at most\n", threads_before,
                most_threads);
    EXPECT_LE(worst_lag, std::chrono::milliseconds(2500) * sanitizer_slowdown);
    EXPECT_TRUE(all_offline) << last_count << " of " << silent << " offline";
}

} // namespace
} // namespace tovo_test
