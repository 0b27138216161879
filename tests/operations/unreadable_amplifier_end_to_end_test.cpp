// Monitoring writes only what an amplifier said, through the real backend:
// amplifiers the backend cannot ask at all (no network interface, the
// selected address gone, no route to a Tesira server) show offline and keep
// the values the project holds for them, in the tables and in the saved
// working copy; amplifiers whose replies cannot be read (of the wrong kind,
// unterminated, error codes) show offline after three passes and online
// again once they answer properly. Each case runs in a network namespace of
// its own.
#include "tests/operations/mirel_backend.h"
#include "tests/support/occurrences.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovo_test {
namespace {

using clock = std::chrono::steady_clock;
using attributes = std::vector<std::pair<std::string, std::string>>;

long long ms(clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// What a project says of every amplifier it was saved with: powered, its
// dictionary 7.2, pilot tones supported, every channel muted at 36 degrees.
const attributes imported_frame_values = {{"power_status", "1"},
                                          {"dico_version", "7.200000"},
                                          {"ptg2_support", "true"},
                                          {"ptg2_sequential_support", "true"},
                                          {"mon_network_status", "online"}};
const attributes imported_channel_values = {{"mute", "1"},
                                            {"temperature", "36.000000"},
                                            {"ptg2_support", "true"},
                                            {"mon_network_status", "online"}};

// A project of bound frames (frame n from 1 gets channels 4n - 3 .. 4n), each
// with its binding and the imported values; `selected_interface` empty
// leaves the choice of interface to the backend.
std::string imported_project(const std::vector<attributes> &bindings,
                             const std::string &selected_interface) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration><settings>"
                       "<setting><id>1</id>";
    if (!selected_interface.empty())
        text += "<selected_interface>" + selected_interface + "</selected_interface>";
    text += "</setting></settings><frames>";
    const auto elements = [](const attributes &values) {
        std::string out;
        for (const auto &[key, value] : values)
            out += "<" + key + ">" + value + "</" + key + ">";
        return out;
    };
    std::string channels;
    for (std::size_t n = 1; n <= bindings.size(); ++n) {
        std::string ids;
        for (std::size_t c = 4 * n - 3; c <= 4 * n; ++c) {
            ids += (ids.empty() ? "" : " ") + std::to_string(c);
            channels += "<channel><id>" + std::to_string(c) + "</id><frame_id>" +
                        std::to_string(n) + "</frame_id>" + elements(imported_channel_values) +
                        "</channel>";
        }
        text += "<frame><id>" + std::to_string(n) + "</id>" + elements(bindings[n - 1]) +
                elements(imported_frame_values) + "<channels>" + ids + "</channels></frame>";
    }
    return text + "</frames><channels>" + channels + "</channels></configuration>\n";
}

class UnreadableAmplifiers : public mirel_backend {
protected:
    // Without its veth pair the namespace holds only loopback: no interface
    // to reach a Mirel amplifier on, no route to a Tesira server.
    static void remove_the_network() {
        ASSERT_EQ(std::system("ip link del tovo0 2>/dev/null || /usr/sbin/ip link del tovo0 "
                              "2>/dev/null || /sbin/ip link del tovo0"),
                  0);
    }

    int count_frames_showing(const std::string &status) {
        int n = 0;
        for (const ptree &frame : rows("frames"))
            if (attribute(frame, "mon_network_status") == status)
                ++n;
        return n;
    }

    // Every frame and channel row still holds the imported values.
    void expect_imported_values_kept() {
        for (const ptree &frame : rows("frames")) {
            SCOPED_TRACE("frame " + attribute(frame, "id"));
            for (const auto &[key, value] : imported_frame_values) {
                if (key != "mon_network_status") {
                    EXPECT_EQ(attribute(frame, key), value) << key;
                }
            }
        }
        for (const ptree &channel : rows("channels")) {
            SCOPED_TRACE("channel " + attribute(channel, "id"));
            for (const auto &[key, value] : imported_channel_values) {
                if (key != "mon_network_status") {
                    EXPECT_EQ(attribute(channel, key), value) << key;
                }
            }
        }
    }

    // The backend started on a project whose amplifiers it cannot ask: they
    // all show offline, keep what the project says of them, and the working
    // copy that the autosave writes says the same.
    void expect_shown_offline_with_values_kept(const std::vector<attributes> &bindings,
                                               const std::string &selected_interface) {
        remove_the_network();
        if (HasFatalFailure())
            return;
        const int frames = static_cast<int>(bindings.size());
        const auto started = clock::now();
        start(imported_project(bindings, selected_interface).c_str());
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(eventually([&] { return count_frames_showing("offline") == frames; },
                               30s * sanitizer_slowdown))
            << count_frames_showing("offline") << " of " << frames << " offline, "
            << count_frames_showing("online") << " online\n"
            << backend.read_log();
        const clock::duration offline_after = clock::now() - started;
        std::printf("[ measured ] all %d frames offline %lld ms after the start\n", frames,
                    ms(offline_after));
        // The first round finds them: a second or two. Left to the offline
        // retry, rows loaded as "online" would say so for 15 s and more.
        EXPECT_LT(offline_after, 10s * sanitizer_slowdown);
        for (const ptree &channel : rows("channels"))
            EXPECT_TRUE(wait_for_attribute("channels", attribute(channel, "id"),
                                           "mon_network_status", "offline"))
                << "channel " << attribute(channel, "id");
        expect_imported_values_kept();

        // The offline rows changed the project: the autosave writes them out
        // (10 s after the change), beside the imported values.
        const std::string saved = backend.folder() + "/configuration_tovo.xml";
        const std::string offline = "<mon_network_status>offline</mon_network_status>";
        std::string text;
        EXPECT_TRUE(eventually(
            [&] {
                text = backend.read_file(saved);
                return occurrences(text, offline) == static_cast<std::size_t>(5 * frames);
            },
            40s * sanitizer_slowdown))
            << "the working copy never showed every row offline:\n"
            << text;
        EXPECT_EQ(occurrences(text, "<power_status>1</power_status>"),
                  static_cast<std::size_t>(frames))
            << text;
        EXPECT_EQ(occurrences(text, "<dico_version>7.200000</dico_version>"),
                  static_cast<std::size_t>(frames))
            << text;
        EXPECT_EQ(occurrences(text, "<ptg2_support>true</ptg2_support>"),
                  static_cast<std::size_t>(5 * frames))
            << text;
        EXPECT_EQ(occurrences(text, "<mute>1</mute>"), static_cast<std::size_t>(4 * frames))
            << text;
        // Still so after the next tries.
        expect_imported_values_kept();
        EXPECT_EQ(count_frames_showing("offline"), frames);
    }

    static attributes mirel_binding(std::uint32_t word1) {
        return {{"frame_type", "mirel"}, {"device_id", name_of(word1)}, {"module_class", "5"}};
    }
    static attributes tesira_binding(const std::string &tag) {
        return {
            {"frame_type", "tesira"}, {"device_id", tag}, {"server_address", device_side_address}};
    }
};

TEST_F(UnreadableAmplifiers, WithoutAnyInterfaceNothingIsAskedAndNothingIsWrittenAsAnAnswer) {
    expect_shown_offline_with_values_kept(
        {mirel_binding(0x1f), mirel_binding(0x20), mirel_binding(0x21), tesira_binding("Amp1")},
        "");
}

TEST_F(UnreadableAmplifiers, WithTheSelectedAddressGoneNothingIsWrittenAsAnAnswer) {
    expect_shown_offline_with_values_kept(
        {mirel_binding(0x1f), mirel_binding(0x20), mirel_binding(0x21)}, host_side_address);
}

// Amplifiers that answer what cannot be read: each shows offline after three
// passes that failed, never "online" over values that have stopped, and
// online again at the first pass that reads it properly.
TEST_F(UnreadableAmplifiers, MirelAmplifiersWhoseRepliesCannotBeReadShowOfflineUntilTheyCan) {
    struct unreadable_case {
        const char *what;
        ReplyFault fault;
    };
    const unreadable_case cases[] = {
        {"replies of the wrong kind", ReplyFault::wrong_type},
        {"unterminated padded texts", ReplyFault::unterminated_hbx},
        {"error codes", ReplyFault::ack_code},
    };
    constexpr std::uint32_t first = 0x1f;
    const std::uint32_t healthy = first + static_cast<std::uint32_t>(std::size(cases));
    std::vector<attributes> bindings;
    for (std::uint32_t word1 = first; word1 <= healthy; ++word1) {
        amplifiers.add(typical_amplifier(vendor, word1));
        bindings.push_back(mirel_binding(word1));
    }
    start(imported_project(bindings, host_side_address).c_str());
    if (HasFatalFailure())
        return;
    const auto frame_of = [](std::uint32_t word1) { return std::to_string(word1 - first + 1); };
    for (std::uint32_t word1 = first; word1 <= healthy; ++word1)
        ASSERT_TRUE(wait_for_attribute("frames", frame_of(word1), "mon_network_status", "online",
                                       30s * sanitizer_slowdown));

    const auto set_fault = [&](std::uint32_t word1, ReplyFault fault) {
        amplifiers.with_amplifier(vendor, word1,
                                  [fault](SimulatedAmplifier &a) { a.behaviour.fault = fault; });
    };
    for (std::size_t n = 0; n < std::size(cases); ++n)
        set_fault(first + static_cast<std::uint32_t>(n), cases[n].fault);
    const auto faulty = clock::now();
    std::map<std::uint32_t, clock::duration> offline_after;
    // Three passes a second apart, a second of waiting for the replies each
    // at most: about 6 s; 20 s leave a loaded machine room.
    eventually(
        [&] {
            for (std::size_t n = 0; n < std::size(cases); ++n) {
                const std::uint32_t word1 = first + static_cast<std::uint32_t>(n);
                if (offline_after.count(word1) == 0 &&
                    attribute(row("frames", frame_of(word1)), "mon_network_status") == "offline")
                    offline_after[word1] = clock::now() - faulty;
            }
            return offline_after.size() == std::size(cases);
        },
        40s * sanitizer_slowdown);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].what);
        const std::uint32_t word1 = first + static_cast<std::uint32_t>(n);
        if (offline_after.count(word1) == 0) {
            ADD_FAILURE() << "never shown offline";
            continue;
        }
        std::printf("[ measured ] %s: offline after %lld ms\n", cases[n].what,
                    ms(offline_after[word1]));
        EXPECT_LT(offline_after[word1], 20s * sanitizer_slowdown);
        const ptree frame = row("frames", frame_of(word1));
        EXPECT_EQ(attribute(frame, "mon_frame_status"), "3");
        EXPECT_EQ(attribute(frame, "power_status"), "1");
        EXPECT_EQ(attribute(frame, "dico_version"), "7.200000");
        for (const std::string &channel : channel_ids(frame_of(word1)))
            EXPECT_TRUE(wait_for_attribute("channels", channel, "mon_network_status", "offline"))
                << channel;
    }
    EXPECT_EQ(attribute(row("frames", frame_of(healthy)), "mon_network_status"), "online");

    for (std::size_t n = 0; n < std::size(cases); ++n)
        set_fault(first + static_cast<std::uint32_t>(n), ReplyFault::none);
    const auto mended = clock::now();
    std::map<std::uint32_t, clock::duration> online_after;
    // The offline retry comes at most 15 s after the last try.
    eventually(
        [&] {
            for (std::size_t n = 0; n < std::size(cases); ++n) {
                const std::uint32_t word1 = first + static_cast<std::uint32_t>(n);
                if (online_after.count(word1) == 0 &&
                    attribute(row("frames", frame_of(word1)), "mon_network_status") == "online")
                    online_after[word1] = clock::now() - mended;
            }
            return online_after.size() == std::size(cases);
        },
        40s * sanitizer_slowdown);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].what);
        const std::uint32_t word1 = first + static_cast<std::uint32_t>(n);
        if (online_after.count(word1) == 0) {
            ADD_FAILURE() << "never shown online again";
            continue;
        }
        std::printf("[ measured ] %s: online again %lld ms after it answered properly\n",
                    cases[n].what, ms(online_after[word1]));
    }
}

} // namespace
} // namespace tovo_test
