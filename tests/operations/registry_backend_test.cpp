// Discovery settings, association and logins through the real backend, as
// the page drives them: REST routes, jobs and the websocket. Each case runs
// in a network namespace of its own with the veth pair tovo0/tovo1.
#include "tests/operations/backend_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace tovo_test {
namespace {

// A design Mirel frame 1 (channels 1-4) and a discovered one 2 (channels
// 5-8) of the same model, bound to 0000002a:0000001f.
constexpr const char *two_frames =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>"
    "<settings><setting><id>1</id></setting></settings>"
    "<frames>"
    "<frame><id>1</id><frame_type>mirel</frame_type><model>5</model><name>Stage</name>"
    "<channels>1 2 3 4</channels></frame>"
    "<frame><id>2</id><frame_type>mirel</frame_type><model>5</model>"
    "<device_id>0000002a:0000001f</device_id><module_class>5</module_class>"
    "<__origin__>discovery</__origin__><channels>5 6 7 8</channels></frame>"
    "</frames><channels>"
    "<channel><id>1</id><frame_id>1</frame_id></channel>"
    "<channel><id>2</id><frame_id>1</frame_id></channel>"
    "<channel><id>3</id><frame_id>1</frame_id></channel>"
    "<channel><id>4</id><frame_id>1</frame_id></channel>"
    "<channel><id>5</id><frame_id>2</frame_id><device_id>0000002a:0000001f</device_id></channel>"
    "<channel><id>6</id><frame_id>2</frame_id><device_id>0000002a:0000001f</device_id></channel>"
    "<channel><id>7</id><frame_id>2</frame_id><device_id>0000002a:0000001f</device_id></channel>"
    "<channel><id>8</id><frame_id>2</frame_id><device_id>0000002a:0000001f</device_id></channel>"
    "</channels></configuration>\n";

using RegistryBackend = backend_jobs;

TEST_F(RegistryBackend, DiscoverySettingsListTheHostsInterfaces) {
    start();
    const auto reply = request("GET", "/api/mirel_discovery_settings");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    const ptree answer = parse_json(reply.body);
    // Each child of "networks" pairs an interface name, its key, with its address, its data.
    std::vector<std::string> names, addresses;
    for (const auto &[name, address] : answer.get_child("networks")) {
        names.push_back(name);
        addresses.push_back(address.data());
    }
    ASSERT_EQ(addresses.size(), 2u) << reply.body;
    EXPECT_EQ(names.size(), 2u);
    // Nothing has been chosen yet, so the reply's selected_ip is the last address listed.
    EXPECT_EQ(answer.get<std::string>("selected_ip"), addresses.back());

    const ptree settings = parse_json(request("GET", "/settings/1").body);
    // Settings row 1 stores the addresses joined by one space in listing order, and the names each
    // wrapped in double quotes.
    EXPECT_EQ(settings.get<std::string>("network_interface"), addresses[0] + " " + addresses[1]);
    EXPECT_EQ(settings.get<std::string>("network_interface_names"),
              "\"" + names[0] + "\" \"" + names[1] + "\"");
    // A PUT is refused with the body text "invalid method" rather than handled.
    EXPECT_EQ(request("PUT", "/api/mirel_discovery_settings", "{}").body, "invalid method");
}

TEST_F(RegistryBackend, AnExactlyMatchingAddressIsTheOneSelected) {
    start();
    const ptree listed = parse_json(request("GET", "/api/mirel_discovery_settings").body);
    std::vector<std::string> addresses;
    for (const auto &[name, address] : listed.get_child("networks"))
        addresses.push_back(address.data());
    ASSERT_EQ(addresses.size(), 2u);
    // 198.51.100.1 and 198.51.100.10 are equally close to either, so only an
    // exact match picks the second one listed; then the first again.
    for (const std::string &wanted : {addresses[1], addresses[0], addresses[1]}) {
        // Going second, first, second shows that a selection can move away and back.
        const auto reply = request("POST", "/api/mirel_discovery_settings",
                                   json_object({{"selected_ip", wanted}}));
        ASSERT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(parse_json(reply.body).get<std::string>("selected_ip"), wanted);
        // The POST's reply and settings row 1, under selected_interface, must both carry the
        // address just chosen.
        EXPECT_EQ(
            parse_json(request("GET", "/settings/1").body).get<std::string>("selected_interface"),
            wanted);
    }
    // A body without selected_ip is rejected with 400.
    EXPECT_EQ(request("POST", "/api/mirel_discovery_settings", "{}").status, 400);
}

TEST_F(RegistryBackend, NoLoginServersWithoutTesiraDevices) {
    start(two_frames);
    const auto reply = request("GET", "/api/login_devices");
    EXPECT_EQ(reply.status, 200);
    // An empty object as the backend's JSON writer prints it: 200 with no entries.
    EXPECT_EQ(reply.body, "{\n}\n");
    // A POST is refused with the text "only GET allowed" as the body.
    EXPECT_EQ(request("POST", "/api/login_devices", "{}").body, "only GET allowed");
}

TEST_F(RegistryBackend, AssociateAndDissociateAsThePageDoes) {
    start(two_frames);
    websocket_client page;
    // Waiting for this notice means the backend knows the page before any job starts, so the page
    // hears the jobs' updates.
    ASSERT_TRUE(page.wait_for("new front end connected"));

    // Associating design frame 1 with discovered frame 2 leaves one frame row. It keeps the design
    // name "Stage", takes frame 2's device_id and module_class, and is marked unsynced; frame 2's
    // four channels are gone.
    EXPECT_EQ(run_job(page, {{"method", "assoc"}, {"frame_id", "1"}, {"with", "2"}}), "done");
    std::vector<ptree> frames = rows("frames");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(attribute(frames[0], "device_id"), "0000002a:0000001f");
    EXPECT_EQ(attribute(frames[0], "module_class"), "5");
    EXPECT_EQ(attribute(frames[0], "synced"), "false");
    EXPECT_EQ(attribute(frames[0], "name"), "Stage");
    EXPECT_EQ(rows("channels").size(), 4u);

    // A frame cannot be associated with itself: the job fails and the single frame row stays.
    EXPECT_EQ(run_job(page, {{"method", "assoc"}, {"frame_id", "1"}, {"with", "1"}}), "fail");
    EXPECT_EQ(rows("frames").size(), 1u);

    // Dissociating splits them again: frame 1 loses its device_id but keeps its name, and a
    // discovery-origin frame carrying the binding comes back, bringing the channels back to eight.
    EXPECT_EQ(run_job(page, {{"method", "dissoc"}, {"frame_id", "1"}}), "done");
    frames = rows("frames");
    ASSERT_EQ(frames.size(), 2u);
    for (const ptree &frame : frames) {
        if (attribute(frame, "id") == "1") {
            EXPECT_EQ(attribute(frame, "device_id"), "");
            EXPECT_EQ(attribute(frame, "name"), "Stage");
        } else {
            EXPECT_EQ(attribute(frame, "device_id"), "0000002a:0000001f");
            EXPECT_EQ(attribute(frame, "__origin__"), "discovery");
        }
    }
    EXPECT_EQ(rows("channels").size(), 8u);
    // Each job changed rows, and the association wrote the moved binding's
    // status as not yet answered: the page heard of both at least.
    EXPECT_GE(std::count(heard.begin(), heard.end(), "sigupdate"), 2);
    // Neither job may have let an exception escape into the backend's log.
    EXPECT_EQ(backend.read_log().find("Unhandled exception"), std::string::npos);
}

TEST_F(RegistryBackend, ALoginRequestKeepsItsPasswordToItself) {
    start(two_frames);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    // A distinctive password, so a search for it in any text cannot match by chance.
    constexpr const char *secret = "pW0rd-unique";

    // No server of the project carries the name: the login fails, its
    // password kept nowhere.
    EXPECT_EQ(
        run_job(
            page,
            {{"method", "login"}, {"systemname", "SYS1"}, {"username", "u"}, {"password", secret}}),
        "fail");
    // run_job fills id with this second login's request id, so its row can be read.
    std::string id;
    EXPECT_EQ(
        run_job(page, {{"method", "login"}, {"systemname", "SYS1"}, {"password", secret}}, &id),
        "fail");
    const ptree failed = parse_json(request("GET", "/requests/" + id).body);
    // The failed login's row records result "2", and its password field must not hold the secret.
    EXPECT_EQ(attribute(failed, "login_result"), "2");
    EXPECT_NE(attribute(failed, "password"), secret);
    EXPECT_EQ(request("GET", "/requests").body.find(secret), std::string::npos);
    // The backend is stopped first, so its log and saved configuration are searched only after it
    // has ended; 0 means it exited cleanly.
    EXPECT_EQ(backend.stop(), 0);
    EXPECT_EQ(backend.read_log().find(secret), std::string::npos);
    EXPECT_EQ(backend.read_file(backend.folder() + "/configuration_tovo.xml").find(secret),
              std::string::npos);
}

} // namespace
} // namespace tovo_test
