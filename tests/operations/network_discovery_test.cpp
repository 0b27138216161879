// Discovery into frames, the network refresh and their handlers, with a fake
// discovery.
#include "backend/service/settings.h"
#include "operations/device_registry.h"
#include "operations/network_discovery.h"
#include "operations/registry_handlers.h"
#include "tests/model/log_capture.h"
#include "tests/operations/registry_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class NetworkDiscovery : public tovo_test::registry_fixture {
protected:
    // Compares a row's whole attribute set with the expected pairs, ignoring order. The row's own
    // id is appended to the expected list, so callers name only the other attributes. Both lists
    // are sorted before the equality check, so any extra or missing attribute on the row fails the
    // test.
    void expect_attributes(const orv::model &row,
                           std::vector<std::pair<std::string, std::string>> expected) {
        expected.emplace_back("id", std::to_string(row.id));
        std::sort(expected.begin(), expected.end());
        std::vector<std::pair<std::string, std::string>> actual(row.attributes().begin(),
                                                                row.attributes().end());
        std::sort(actual.begin(), actual.end());
        EXPECT_EQ(actual, expected);
    }
};

TEST_F(NetworkDiscovery, NewAmplifiersBecomeDiscoveryFramesWithFourChannels) {
    fakes.amplifiers = {{"0000002a:0000001f", 5}, {"0000002b:0000001f", 2}};
    // The starting ids make the numbering predictable. The first amplifier becomes frame 7 with
    // channels 30 to 33, and the second becomes frame 8 with channels 34 to 37.
    frames.next_id = 7;
    channels.next_id = 30;

    EXPECT_TRUE(orv::discovery_to_frames(service));

    ASSERT_EQ(frames.size(), 2u);
    expect_attributes(frames.get(7), {{"device_id", "0000002a:0000001f"},
                                      {"frame_type", "mirel"},
                                      {"__origin__", "discovery"},
                                      {"module_class", "5"},
                                      {"channels", "30 31 32 33"}});
    EXPECT_EQ(frames.get(8).get_string("channels"), "34 35 36 37");
    for (int c = 30; c <= 33; ++c)
        expect_attributes(
            channels.get(c),
            {{"frame_id", "7"}, {"device_id", "0000002a:0000001f"}, {"frame_type", "mirel"}});
    EXPECT_EQ(channels.size(), 8u);
    // Every discovered amplifier, not only the first, must end up in the saved configuration file.
    EXPECT_NE(tovo_test::read_text_file(configuration_path).find("0000002b:0000001f"),
              std::string::npos);
    // A single discovery that creates two frames announces it with exactly one sigupdate message,
    // not one per frame.
    EXPECT_EQ(count(take_messages(), "sigupdate"), 1);
}

TEST_F(NetworkDiscovery, AKnownAmplifierOnlyUpdatesItsFrameClass) {
    const int design = add_frame({{"frame_type", "mirel"},
                                  {"name", "Stage"},
                                  {"device_id", "0000002a:0000001f"},
                                  {"module_class", "5"}});
    // The same device id is reported twice with class 2. The existing frame is updated in place,
    // so no second frame and no channels appear, and its other attributes such as name survive.
    fakes.amplifiers = {{"0000002a:0000001f", 2}, {"0000002a:0000001f", 2}};
    // The result is false even though module_class changed. In the test above it is true, where
    // frames were created.
    EXPECT_FALSE(orv::discovery_to_frames(service));
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_TRUE(channels.empty());
    EXPECT_EQ(frames.get(design).get_string("module_class"), "2");
    EXPECT_EQ(frames.get(design).get_string("name"), "Stage");

    take_messages();
    // A second run finds nothing different from the stored frame, so no sigupdate goes to the
    // pages.
    EXPECT_FALSE(orv::discovery_to_frames(service)); // unchanged: no news for the pages
    EXPECT_EQ(count(take_messages(), "sigupdate"), 0);
}

TEST_F(NetworkDiscovery, ATesiraFrameWithTheSameNameIsLeftAlone) {
    // A tesira frame already holds the discovered device id. Discovery logs a collision and does
    // not touch that frame, so it gets no module_class.
    const int tesira = add_frame({{"frame_type", "tesira"},
                                  {"device_id", "0000002a:0000001f"},
                                  {"server_address", "198.51.100.10"}});
    fakes.amplifiers = {{"0000002a:0000001f", 5}};
    tovo_test::log_capture log;
    EXPECT_FALSE(orv::discovery_to_frames(service));
    EXPECT_FALSE(frames.get(tesira).has("module_class"));
    EXPECT_TRUE(log.contains("Device key collision"));
}

TEST_F(NetworkDiscovery, NothingFoundStillSaves) {
    // The configuration file is deleted first, so its existence afterwards proves that discovery
    // saved it even with no amplifiers found.
    std::filesystem::remove(configuration_path);
    EXPECT_FALSE(orv::discovery_to_frames(service));
    EXPECT_TRUE(std::filesystem::exists(configuration_path));
}

TEST_F(NetworkDiscovery, RefreshChoosesTheInterfaceDiscoversAndRebuilds) {
    interfaces = {{"tovo0", "198.51.100.10"}, {"tovo1", "198.51.100.1"}};
    fakes.amplifiers = {{"0000002a:0000001f", 5}};
    tovo_test::log_capture log;

    orv::model request;
    request.set("method", "refresh");
    request.set("status", "wait");
    request.set("network_interface", "198.51.100.1");
    // The request is rewritten in place. After discovering a new amplifier, it turns into a sync
    // get with status start and requeue true, so the new frame is read next.
    orv::handle_refresh(request, service);

    EXPECT_EQ(request.get_string("method"), "sync");
    EXPECT_EQ(request.get_string("status"), "start");
    EXPECT_EQ(request.get_string("direction"), "get");
    EXPECT_EQ(request.get_string("requeue"), "true");
    EXPECT_EQ(orv::get_settings(service).get_string("selected_interface"), "198.51.100.1");
    ASSERT_FALSE(fakes.interfaces_set.empty());
    EXPECT_EQ(fakes.interfaces_set.front(), "198.51.100.1");
    // The chosen address is the first and last interface set on the discovery fakes.
    EXPECT_EQ(fakes.interfaces_set.back(), "198.51.100.1");
    for (const char *line : {"Network interface selection override: 198.51.100.1",
                             "Generating device list", "using network interface: 198.51.100.1",
                             "Available interfaces: 198.51.100.10 198.51.100.1"})
        EXPECT_TRUE(log.contains(line)) << line;
    std::shared_ptr<orv::amp::device> device;
    // A zero result shows the discovered amplifier is now registered and can be looked up by its
    // device id.
    EXPECT_EQ(orv::find_device(service, "0000002a:0000001f", device), 0u);

    // Nothing new the second time: the request is simply done.
    orv::model again;
    again.set("method", "refresh");
    again.set("status", "wait");
    // This request names no interface and discovery finds nothing new, so it only ends as refresh
    // with status done.
    orv::handle_refresh(again, service);
    EXPECT_EQ(again.get_string("method"), "refresh");
    EXPECT_EQ(again.get_string("status"), "done");
    EXPECT_EQ(frames.size(), 1u);
}

TEST_F(NetworkDiscovery, AHostWithoutInterfacesFindsNothing) {
    interfaces.clear();
    fakes.amplifiers = {};
    // With no interfaces, the refresh reports nothing found, stores an empty selection, and sets
    // the empty interface exactly once.
    EXPECT_FALSE(orv::refresh_network(service, ""));
    EXPECT_EQ(orv::get_settings(service).get_string("selected_interface"), "");
    EXPECT_EQ(fakes.interfaces_set, std::vector<std::string>{""});
}

TEST_F(NetworkDiscovery, AssociationHandlersFailWithoutTheirFrames) {
    // Each request omits frame_id, lacks the partner to associate with, or names a frame id this
    // test never added. Every one must end with status fail.
    const std::vector<std::vector<std::pair<const char *, const char *>>> requests = {
        {{"method", "assoc"}},
        {{"method", "assoc"}, {"frame_id", "1"}},
        {{"method", "assoc"}, {"frame_id", "1"}, {"with", "x"}},
        {{"method", "dissoc"}},
        {{"method", "dissoc"}, {"frame_id", "-3"}},
    };
    for (const auto &attributes : requests) {
        orv::model request;
        for (const auto &[name, text] : attributes)
            request.set(name, text);
        // Each request goes to the handler its method names.
        if (request.equals("method", "assoc"))
            orv::handle_assoc(request, service);
        else
            orv::handle_dissoc(request, service);
        EXPECT_EQ(request.get_string("status"), "fail");
    }
}

} // namespace
