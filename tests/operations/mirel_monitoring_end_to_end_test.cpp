// Monitoring beside what holds an amplifier up, through the real backend and
// simulated Mirel amplifiers: a pilot-tone calibration that never ends, syncs
// of every amplifier, and an amplifier that goes silent. None may hold back
// the status of the other amplifiers, nor keep the backend busy while it
// waits, and a silent amplifier shows offline at once, whoever finds it.
// Each case runs in a network namespace of its own.
#include "tests/operations/followed_value.h"
#include "tests/operations/mirel_backend.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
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

    // Amplifiers 0x1f, 0x20, ... bound to the frames of a project (frame n
    // to the n-th), without a discovery and the download that follows it;
    // their frames by device name.
    std::map<std::string, std::string> start_bound(int count) {
        std::map<std::string, std::string> found;
        for (int n = 0; n < count; ++n)
            found[name_of(first + static_cast<std::uint32_t>(n))] = std::to_string(n + 1);
        start(project_of_frames(add_bound_amplifiers(first, count)).c_str());
        return found;
    }

    // An amplifier whose live value (channel 1's temperature, counting up
    // once a second) the test changes, and its row.
    struct followed_amplifier {
        std::uint32_t word1 = 0;
        std::string channel; // the channel row of output 1
        followed_value value;
    };

    // Sets the followed amplifiers' value and waits until their rows show it.
    std::vector<followed_amplifier> follow(const std::map<std::string, std::string> &frames,
                                           const std::vector<std::uint32_t> &word1s) {
        std::vector<followed_amplifier> followed;
        for (const std::uint32_t word1 : word1s) {
            followed_amplifier f;
            f.word1 = word1;
            f.channel = channel_ids(frames.at(name_of(word1)))[0];
            set_temperature(word1, f.value.value());
            followed.push_back(f);
        }
        for (const followed_amplifier &f : followed)
            EXPECT_TRUE(wait_for_attribute("channels", f.channel, "temperature",
                                           std::to_string(f.value.start()), 30s))
                << name_of(f.word1) << " never showed its first value";
        return followed;
    }

    void set_temperature(std::uint32_t word1, int value) {
        amplifiers.with_amplifier(vendor, word1, [value](SimulatedAmplifier &a) {
            a.text_replies["Dev.Pwr.Temp?1"] = std::to_string(value);
        });
    }

    // Watches the followed rows for `window` (or until `until` answers true,
    // looked at between the reads), changing every value once a second;
    // answers the worst lag seen, and what it was.
    clock::duration watch_rows(std::vector<followed_amplifier> &followed, clock::duration window,
                               std::string &worst_what,
                               const std::function<bool()> &until = nullptr) {
        clock::duration worst = clock::duration::zero();
        const auto end = clock::now() + window;
        auto next_change = clock::now() + 1s;
        while (clock::now() < end) {
            if (clock::now() >= next_change) {
                next_change += 1s;
                for (followed_amplifier &f : followed)
                    set_temperature(f.word1, f.value.count_up());
            }
            for (const followed_amplifier &f : followed) {
                // Timed from before the read: the row is at least this fresh.
                const auto read_at = clock::now();
                const std::string text = attribute(row("channels", f.channel), "temperature");
                const int shown = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
                const clock::duration lag = f.value.lag(shown, read_at);
                if (lag > worst) {
                    worst = lag;
                    worst_what = name_of(f.word1) + " showed " + text + " while at " +
                                 std::to_string(f.value.value());
                }
            }
            if (until && until())
                break;
            std::this_thread::sleep_for(100ms);
        }
        return worst;
    }

    static long long ms(clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }

    static constexpr std::uint32_t first = 0x1f;
    std::optional<websocket_client> page; // connected once the backend runs
};

TEST_F(MirelMonitoring, LiveValuesFollowTheirAmplifiersWhileASyncReadsAndWritesAllTwenty) {
    constexpr int count = 20;
    std::map<std::string, std::string> found = start_with(count);
    ASSERT_EQ(found.size(), static_cast<std::size_t>(count));
    const std::vector<std::uint32_t> probed = {first + 2, first + 7, first + 12, first + 17};
    std::vector<followed_amplifier> followed = follow(found, probed);
    // The others answer a little late, as amplifiers further away do: each
    // of their frames takes the sync two or three seconds, so each sync
    // keeps every processing thread busy for several seconds. The probed
    // ones answer at once: a sync holds each of them only for a moment.
    for (std::uint32_t word1 = first; word1 < first + count; ++word1)
        if (std::find(probed.begin(), probed.end(), word1) == probed.end())
            amplifiers.with_amplifier(vendor, word1,
                                      [](SimulatedAmplifier &a) { a.behaviour.delay_ms = 15; });

    // The probed rows go on following their amplifiers: a pass a second,
    // whatever the processing threads are busy with. 2.5 s: two passes and
    // the room a loaded machine needs.
    for (const char *direction : {"get", "put"}) {
        SCOPED_TRACE(direction);
        const std::string id =
            start_job({{"method", "sync"}, {"status", "start"}, {"direction", direction}});
        std::string status;
        std::string worst_what;
        const auto started = clock::now();
        const clock::duration worst = watch_rows(followed, 120s, worst_what, [&] {
            status = attribute(row("requests", id), "status");
            return status == "done" || status == "fail";
        });
        EXPECT_EQ(status, "done") << "the sync did not end within 120 s";
        std::printf("[ measured ] rows behind their amplifiers during the sync \"%s\": %lld ms at "
                    "most\n",
                    direction, ms(worst));
        EXPECT_LE(worst, 2500ms * sanitizer_slowdown)
            << "a row lagged its amplifier by " << ms(worst) << " ms (" << worst_what
            << ") during a sync of " << ms(clock::now() - started) << " ms";
    }
}

TEST_F(MirelMonitoring, AnAmplifierFallingSilentHoldsBackNoOtherRow) {
    constexpr int count = 10;
    std::map<std::string, std::string> found = start_with(count);
    ASSERT_EQ(found.size(), static_cast<std::size_t>(count));
    const std::uint32_t silent = first + count - 1;
    ASSERT_TRUE(
        wait_for_attribute("frames", found[name_of(silent)], "mon_network_status", "online"));
    std::vector<std::uint32_t> live;
    for (std::uint32_t word1 = first; word1 < silent; ++word1)
        live.push_back(word1);
    std::vector<followed_amplifier> followed = follow(found, live);

    // Its pass ends at its first unanswered read (a second of retries) and
    // goes on beside the next rounds; it holds none of them, nor do its
    // retries every 15 s. 2.5 s: two passes and room for a loaded machine;
    // a round held for the silent pass leaves every row 3 s behind or more.
    amplifiers.with_amplifier(
        vendor, silent, [](SimulatedAmplifier &a) { a.behaviour.fault = ReplyFault::silent; });
    std::string worst_what;
    const clock::duration worst = watch_rows(followed, 40s, worst_what);
    std::printf(
        "[ measured ] rows behind their amplifiers beside the silent one: %lld ms at most\n",
        ms(worst));
    EXPECT_LE(worst, 2500ms * sanitizer_slowdown)
        << "a row lagged its amplifier by " << ms(worst) << " ms (" << worst_what << ")";
    EXPECT_EQ(attribute(row("frames", found[name_of(silent)]), "mon_network_status"), "offline");
}

// An amplifier that stops answering in the middle of an exchange series
// shows offline, every level unknown, in that series: the monitor pass or
// the sync that found it, not its offline retry 15 s later.
TEST_F(MirelMonitoring, AnAmplifierShowsOfflineAtOnceWhicheverReadFindsItSilent) {
    struct silence_case {
        const char *what;
        const char *falls_silent_at; // the request that goes unanswered first
        bool during_get;             // a sync "get" is reading it then
    };
    const silence_case cases[] = {
        {"the pass's power read", "Dev.Power?", false},
        {"the pass's mute read", "Dev.Pwr.Mute?", false},
        {"the pass's live parameter read", "Dev.Pwr.Temp?", false},
        {"a sync get's parameter read", "", true},
    };
    constexpr int count = 4;
    std::map<std::string, std::string> found = start_with(count);
    ASSERT_EQ(found.size(), static_cast<std::size_t>(count));
    std::uint32_t word1 = first;
    for (const silence_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string frame = found[name_of(word1)];
        ASSERT_TRUE(wait_for_attribute("frames", frame, "mon_network_status", "online"));
        clock::time_point fell_silent;
        if (c.during_get) {
            // Replies a little slow, so that the read of the frame takes a
            // few seconds and the amplifier falls silent in the middle of it.
            amplifiers.with_amplifier(vendor, word1,
                                      [](SimulatedAmplifier &a) { a.behaviour.delay_ms = 15; });
            amplifiers.clear_received();
            const std::string id = start_job({{"method", "sync"},
                                              {"status", "start"},
                                              {"direction", "get"},
                                              {"frame_id", frame}});
            // The bridge modes are read by a frame read only, early in it.
            ASSERT_TRUE(
                eventually([&] { return hbx_commands(word1, "Dev.BridgeMode?", true) > 0; }, 30s))
                << "the get never started reading the frame";
            amplifiers.with_amplifier(vendor, word1, [](SimulatedAmplifier &a) {
                a.behaviour.fault = ReplyFault::silent;
            });
            fell_silent = clock::now();
            EXPECT_EQ(wait_for_request_end(id, 30s), "done") << "a get with an amplifier gone";
        } else {
            amplifiers.with_amplifier(vendor, word1, [&c](SimulatedAmplifier &a) {
                a.behaviour.fall_silent_at = c.falls_silent_at;
            });
            ASSERT_TRUE(eventually(
                [&] {
                    bool silent = false;
                    amplifiers.with_amplifier(vendor, word1, [&](SimulatedAmplifier &a) {
                        silent = a.behaviour.fault == ReplyFault::silent;
                    });
                    return silent;
                },
                20s))
                << "no pass sent " << c.falls_silent_at;
            fell_silent = clock::now();
        }
        ASSERT_TRUE(wait_for_attribute("frames", frame, "mon_network_status", "offline", 40s));
        const auto offline_after = clock::now() - fell_silent;
        std::printf("[ measured ] offline shown %lld ms after %s went unanswered\n",
                    ms(offline_after), c.what);
        // A second of retries for the read that goes unanswered, the rest of
        // a frame read's series at most; 8 s leave a loaded machine room.
        // Shown only by the offline retry, it takes 15 s or more.
        EXPECT_LT(offline_after, 8s) << ms(offline_after) << " ms";
        const ptree shown = row("frames", frame);
        EXPECT_EQ(attribute(shown, "mon_frame_status"), "3");
        EXPECT_EQ(attribute(shown, "mon_frame_reason"), "");
        EXPECT_EQ(attribute(shown, "mon_chs_load_status"), "3");
        // The same pass writes the channels' rows just after the frame's.
        for (const std::string &channel : channel_ids(frame)) {
            EXPECT_TRUE(wait_for_attribute("channels", channel, "mon_network_status", "offline"))
                << channel;
            const ptree c_row = row("channels", channel);
            EXPECT_EQ(attribute(c_row, "mon_amp_status"), "3") << channel;
            EXPECT_EQ(attribute(c_row, "mon_load_reason"), "") << channel;
        }
        ++word1;
    }
}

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
        // are for a loaded machine (twice that under the sanitizers).
        EXPECT_LT(longest, 1800ms * sanitizer_slowdown)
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

// A switch fails: half of 300 amplifiers fall silent at once and answer again
// two minutes later. They show offline in the passes that find them silent,
// are tried again every 15 s beside the rounds, and online again once they
// answer; every live row follows its amplifier throughout, across those
// retries too. The silent ones come first in the frames' order, so every
// round reaches them before the live ones.
TEST_F(MirelMonitoring, HalfOfThreeHundredFallingSilentTogetherHoldBackNoLiveRow) {
    constexpr int count = 300;
    constexpr int silent = 150;
    amplifiers.set_recording(false);
    std::map<std::string, std::string> found = start_bound(count);
    if (HasFatalFailure())
        return;
    const auto shown = [&](const char *status, int from, int to) {
        int n = 0;
        for (const ptree &frame : rows("frames")) {
            const int id = std::stoi(attribute(frame, "id"));
            if (id > from && id <= to && attribute(frame, "mon_network_status") == status)
                ++n;
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return shown("online", 0, count) == count; }, 120s))
        << shown("online", 0, count) << " of " << count << " online";
    // Live amplifiers spread over the second half, the last one among them.
    std::vector<std::uint32_t> live;
    for (int n = silent; n < count; n += 25)
        live.push_back(first + static_cast<std::uint32_t>(n));
    live.push_back(first + count - 1);
    std::vector<followed_amplifier> followed = follow(found, live);

    const auto set_silent = [&](bool quiet) {
        for (int n = 0; n < silent; ++n)
            amplifiers.with_amplifier(
                vendor, first + static_cast<std::uint32_t>(n), [quiet](SimulatedAmplifier &a) {
                    a.behaviour.fault = quiet ? ReplyFault::silent : ReplyFault::none;
                });
    };
    set_silent(true);
    const auto fell_silent = clock::now();
    std::string worst_what;
    // The frames are listed once a second: a list of 300 rows each time the
    // rows are read would load the backend more than its monitoring does.
    auto next_listing = clock::now();
    const auto listing_due = [&] {
        if (clock::now() < next_listing)
            return false;
        next_listing = clock::now() + 1s;
        return true;
    };
    std::optional<clock::duration> all_offline;
    const clock::duration worst_silent = watch_rows(followed, 120s, worst_what, [&] {
        if (!all_offline && listing_due() && shown("offline", 0, silent) == silent)
            all_offline = clock::now() - fell_silent;
        return false;
    });
    const std::string worst_silent_what = worst_what;

    set_silent(false);
    const auto answered = clock::now();
    std::optional<clock::duration> all_online;
    const clock::duration worst_back = watch_rows(followed, 45s, worst_what, [&] {
        if (!listing_due() || shown("online", 0, silent) != silent)
            return false;
        all_online = clock::now() - answered;
        return true;
    });

    std::printf("[ measured ] live rows behind their amplifiers: %lld ms at most while half were "
                "silent, %lld ms while they came back\n",
                ms(worst_silent), ms(worst_back));
    std::printf("[ measured ] the silent half all offline after %lld ms, all online again %lld "
                "ms after they answered\n",
                all_offline ? ms(*all_offline) : -1, all_online ? ms(*all_online) : -1);
    EXPECT_LE(worst_silent, 2500ms * sanitizer_slowdown) << worst_silent_what;
    EXPECT_LE(worst_back, 2500ms * sanitizer_slowdown) << worst_what;
    EXPECT_TRUE(all_offline) << shown("offline", 0, silent) << " of the silent half offline";
    ASSERT_TRUE(all_online) << shown("online", 0, silent) << " of the silent half online";
    // Each is tried again at most 15 s after its last try.
    EXPECT_LE(*all_online, 30s);
}

} // namespace
} // namespace tovo_test
