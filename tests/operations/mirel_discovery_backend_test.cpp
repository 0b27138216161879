// Discovery of Mirel amplifiers through the real backend, as the page drives
// it: the interface chosen over REST, the refresh job, the discovery frames
// and their channels over REST and the websocket, a second discovery, and a
// design frame associated with a discovered amplifier and dissociated again.
// Each case runs in a network namespace of its own, where the simulated
// amplifiers listen on the far side of the veth pair.
#include "tests/driver/simulated_amplifier.h"
#include "tests/operations/backend_jobs.h"
#include "tests/support/network_namespace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace tovo_test {
namespace {

using ::testing::UnorderedElementsAre;

struct amplifier_id {
    std::uint32_t word0;
    std::uint32_t word1;
    const char *name;
};

constexpr amplifier_id amplifiers[] = {
    {0x0000002A, 0x0000001F, "0000002a:0000001f"},
    {0x00C0FFEE, 0x00000002, "00c0ffee:00000002"},
    {0xDEADBEEF, 0x00000007, "deadbeef:00000007"},
};

class MirelDiscoveryBackend : public backend_jobs {
protected:
    MirelDiscoveryBackend() {
        for (const amplifier_id &amplifier : amplifiers)
            peer.add(typical_amplifier(amplifier.word0, amplifier.word1));
    }

    // Chooses the interface as the settings page does; answers the choice.
    std::string choose_interface(const std::string &address) {
        const auto reply = request("POST", "/api/mirel_discovery_settings",
                                   json_object({{"selected_ip", address}}));
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return parse_json(reply.body).get<std::string>("selected_ip", "<none>");
    }

    // The frames made by discovery, by device name.
    std::map<std::string, ptree> discovery_frames() {
        std::map<std::string, ptree> found;
        for (const ptree &frame : rows("frames"))
            if (attribute(frame, "__origin__") == "discovery")
                found[attribute(frame, "device_id")] = frame;
        return found;
    }

    // Reads the page's texts into `heard` until `done` holds (bounded).
    template <typename Predicate>
    bool listen(websocket_client &page, Predicate done, std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return false;
            const auto text = page.next_text(std::min<std::chrono::milliseconds>(left, 1s));
            if (text)
                heard.push_back(*text);
        }
        return true;
    }

    bool heard_text(const std::string &part) const {
        return std::any_of(heard.begin(), heard.end(), [&](const std::string &text) {
            return text.find(part) != std::string::npos;
        });
    }

    // run_job without its limit on the texts read: with amplifiers bound,
    // the page hears a "sigupdate" for every row a read or a monitor pass
    // changes, so the status may come after many texts.
    std::string job(websocket_client &page,
                    const std::vector<std::pair<std::string, std::string>> &members) {
        const auto registered = request("POST", "/api/job/register/", json_object(members));
        EXPECT_EQ(registered.status, 200) << registered.raw;
        const std::string id = parse_json(registered.body).get<std::string>("id", "");
        std::vector<std::pair<std::string, std::string>> started = members;
        started.emplace_back("id", id);
        heard.clear();
        const auto reply = request("POST", "/api/job/start/", json_object(started));
        EXPECT_EQ(reply.status, 200) << reply.raw;
        const std::string path = "\"type\":\"requests\",\"id\":\"" + id + "\"";
        std::string status = "<no status heard>";
        listen(page, [&] {
            for (const std::string &text : heard) {
                if (text.find(path) == std::string::npos)
                    continue;
                for (const char *outcome : {"done", "fail", "start"})
                    if (text.find(std::string("\"status\":\"") + outcome + "\"") !=
                        std::string::npos) {
                        status = outcome;
                        return true;
                    }
            }
            return false;
        });
        return status;
    }

    void subscribe(const std::string &table, int id) {
        EXPECT_EQ(request("POST", "/api/subscribe/",
                          json_object({{"type", table}, {"id", std::to_string(id)}}))
                      .status,
                  200);
    }

    // Runs a refresh and waits until every amplifier has its frame, read once.
    void discover_all(websocket_client &page) {
        EXPECT_EQ(job(page, {{"method", "refresh"}}), "start") << "new frames: a sync read";
        EXPECT_TRUE(eventually(
            [&] {
                const auto frames = discovery_frames();
                return frames.size() == std::size(amplifiers) &&
                       std::all_of(frames.begin(), frames.end(), [](const auto &entry) {
                           return attribute(entry.second, "model") == "5";
                       });
            },
            30s));
    }

    SimulatedAmplifierPeer peer;
};

TEST_F(MirelDiscoveryBackend, DiscoveredAmplifiersBecomeFramesWithFourChannels) {
    start(design_frame);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    // The ids discovery will take: after the design frame's 1 and channels 1-4.
    for (int id = 2; id <= 4; ++id)
        subscribe("frames", id);
    for (int id = 5; id <= 16; ++id)
        subscribe("channels", id);
    EXPECT_EQ(choose_interface(host_side_address), host_side_address);

    EXPECT_EQ(job(page, {{"method", "refresh"}}), "start") << "new frames: a sync read";
    std::map<std::string, ptree> frames;
    ASSERT_TRUE(eventually([&] {
        frames = discovery_frames();
        return frames.size() == std::size(amplifiers);
    }));
    std::vector<std::string> names;
    std::set<std::string> channel_ids;
    const std::vector<ptree> channels = rows("channels");
    for (const auto &[name, frame] : frames) {
        names.push_back(name);
        EXPECT_EQ(attribute(frame, "frame_type"), "mirel");
        EXPECT_EQ(attribute(frame, "module_class"), "5");
        std::vector<std::string> ids;
        split_words(attribute(frame, "channels"), ids);
        ASSERT_EQ(ids.size(), 4u) << attribute(frame, "channels");
        EXPECT_EQ(attribute(frame, "channels"),
                  ids[0] + " " + ids[1] + " " + ids[2] + " " + ids[3]);
        for (const std::string &id : ids) {
            EXPECT_TRUE(channel_ids.insert(id).second) << "channel " << id << " shared";
            const auto channel =
                std::find_if(channels.begin(), channels.end(),
                             [&](const ptree &row) { return attribute(row, "id") == id; });
            ASSERT_NE(channel, channels.end()) << "channel " << id;
            EXPECT_EQ(attribute(*channel, "frame_id"), attribute(frame, "id"));
            EXPECT_EQ(attribute(*channel, "device_id"), name);
            EXPECT_EQ(attribute(*channel, "frame_type"), "mirel");
        }
    }
    EXPECT_THAT(names,
                UnorderedElementsAre(amplifiers[0].name, amplifiers[1].name, amplifiers[2].name));
    EXPECT_EQ(channels.size(), 16u);

    // The pages hear of the new frames, then of what the sync read from each
    // amplifier into its frame and channels.
    EXPECT_TRUE(listen(
        page,
        [&] {
            if (!heard_text("sigupdate"))
                return false;
            for (int id = 2; id <= 4; ++id)
                if (!heard_text("\"type\":\"frames\",\"id\":\"" + std::to_string(id) + "\""))
                    return false;
            for (int id = 5; id <= 16; ++id)
                if (!heard_text("\"type\":\"channels\",\"id\":\"" + std::to_string(id) + "\""))
                    return false;
            return heard_text("\"model_name\":\"VX-P L\"") && heard_text("\"routing\":\"primary\"");
        }))
        << "heard " << heard.size() << " texts";
    // The sync reads the amplifiers one by one: what the page heard may be the
    // first one's.
    EXPECT_TRUE(eventually(
        [&] {
            const auto read = discovery_frames();
            return std::all_of(read.begin(), read.end(), [](const auto &entry) {
                return attribute(entry.second, "name") == "Stage Left";
            });
        },
        30s));
    for (const auto &[name, frame] : discovery_frames())
        EXPECT_EQ(attribute(frame, "name"), "Stage Left") << name;
    EXPECT_EQ(backend.read_log().find("Unhandled exception"), std::string::npos);
}

TEST_F(MirelDiscoveryBackend, ASecondDiscoveryUpdatesTheFramesItAlreadyHas) {
    start(design_frame);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    choose_interface(host_side_address);
    discover_all(page);
    const std::map<std::string, ptree> before = discovery_frames();

    // One amplifier now reports another module class; nothing else changed.
    peer.with_amplifier(amplifiers[1].word0, amplifiers[1].word1,
                        [](SimulatedAmplifier &amplifier) { amplifier.module_class = 2; });
    EXPECT_EQ(job(page, {{"method", "refresh"}}), "done") << "no new frame";
    std::map<std::string, ptree> after = discovery_frames();
    ASSERT_EQ(after.size(), before.size());
    for (const auto &[name, frame] : before) {
        EXPECT_EQ(attribute(after[name], "id"), attribute(frame, "id")) << name;
        EXPECT_EQ(attribute(after[name], "channels"), attribute(frame, "channels")) << name;
        EXPECT_EQ(attribute(after[name], "module_class"), name == amplifiers[1].name ? "2" : "5");
    }
    EXPECT_EQ(rows("channels").size(), 16u);

    // A new amplifier gets the one new frame.
    peer.add(typical_amplifier(0x00000100, 0x00000200));
    EXPECT_EQ(job(page, {{"method", "refresh"}}), "start");
    after = discovery_frames();
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.count("00000100:00000200"), 1u);
    EXPECT_EQ(rows("channels").size(), 20u);
}

TEST_F(MirelDiscoveryBackend, ADesignFrameTakesOverADiscoveredAmplifierAndGivesItBack) {
    start(design_frame);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    choose_interface(host_side_address);
    discover_all(page);
    const std::string taken = amplifiers[2].name;
    const ptree discovered = discovery_frames().at(taken);

    EXPECT_EQ(
        job(page, {{"method", "assoc"}, {"frame_id", "1"}, {"with", attribute(discovered, "id")}}),
        "done");
    std::map<std::string, ptree> frames = discovery_frames();
    EXPECT_EQ(frames.count(taken), 0u);
    EXPECT_EQ(frames.size(), std::size(amplifiers) - 1);
    const ptree design = parse_json(request("GET", "/frames/1").body);
    EXPECT_EQ(attribute(design, "device_id"), taken);
    EXPECT_EQ(attribute(design, "module_class"), "5");
    EXPECT_EQ(attribute(design, "name"), "Stage");
    for (int id = 1; id <= 4; ++id)
        EXPECT_EQ(attribute(parse_json(request("GET", "/channels/" + std::to_string(id)).body),
                            "device_id"),
                  taken);
    EXPECT_EQ(rows("channels").size(), 16u - 4u);

    // Discovery finds the amplifier bound to the design frame: no new frame.
    EXPECT_EQ(job(page, {{"method", "refresh"}}), "done");
    EXPECT_EQ(discovery_frames().size(), std::size(amplifiers) - 1);

    EXPECT_EQ(job(page, {{"method", "dissoc"}, {"frame_id", "1"}}), "done");
    frames = discovery_frames();
    ASSERT_EQ(frames.count(taken), 1u);
    EXPECT_EQ(frames.size(), std::size(amplifiers));
    EXPECT_EQ(attribute(parse_json(request("GET", "/frames/1").body), "device_id"), "");
    std::vector<std::string> ids;
    split_words(attribute(frames.at(taken), "channels"), ids);
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(rows("channels").size(), 16u);
    EXPECT_EQ(backend.read_log().find("Unhandled exception"), std::string::npos);
}

TEST_F(MirelDiscoveryBackend, DiscoveryGoesOutOnTheInterfaceThatMatchesExactly) {
    start(design_frame);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    // 198.51.100.1 is as close to 198.51.100.10 as the other way round: only
    // the exact match picks the address asked for, each time.
    for (const char *address : {device_side_address, host_side_address, device_side_address}) {
        EXPECT_EQ(choose_interface(address), address);
        peer.clear_received();
        job(page, {{"method", "refresh"}});
        const std::vector<ReceivedDatagram> broadcasts = peer.received_of_type(4);
        ASSERT_FALSE(broadcasts.empty()) << address;
        const std::uint32_t expected =
            std::string(address) == host_side_address ? 0xC6336401u : 0xC633640Au;
        for (const ReceivedDatagram &broadcast : broadcasts)
            EXPECT_EQ(broadcast.sender_address, expected) << address;
    }
    // The refresh request may name the interface itself.
    peer.clear_received();
    job(page, {{"method", "refresh"}, {"network_interface", host_side_address}});
    const std::vector<ReceivedDatagram> broadcasts = peer.received_of_type(4);
    ASSERT_FALSE(broadcasts.empty());
    EXPECT_EQ(broadcasts.front().sender_address, 0xC6336401u);
    EXPECT_EQ(parse_json(request("GET", "/settings/1").body).get<std::string>("selected_interface"),
              host_side_address);
    EXPECT_EQ(discovery_frames().size(), std::size(amplifiers));
}

} // namespace
} // namespace tovo_test
