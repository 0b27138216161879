// The login to a simulated Tesira server through the real backend, as the
// page drives it. Each case runs in a network namespace of its own; the
// server listens on 198.51.100.10:23.
#include "tests/devices/simulated_tesira_server.h"
#include "tests/operations/backend_jobs.h"
#include "tests/support/network_namespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tovo_test {
namespace {

using boost::property_tree::ptree;

class TesiraLogin : public backend_jobs {
protected:
    static TesiraServerBehaviour asking_for_a_login() {
        TesiraServerBehaviour behaviour;
        behaviour.require_login = true;
        behaviour.system_name = "SYS1";
        behaviour.user = "u";
        behaviour.password = "pW0rd-unique";
        return behaviour;
    }
    std::string log_in(websocket_client &page) {
        return run_job(page, {{"method", "login"},
                              {"systemname", "SYS1"},
                              {"username", "u"},
                              {"password", "pW0rd-unique"}});
    }
    bool amplifiers_online() {
        const std::vector<ptree> frames = rows("frames");
        return frames.size() == 2 &&
               std::all_of(frames.begin(), frames.end(), [](const ptree &frame) {
                   return attribute(frame, "mon_network_status") == "online";
               });
    }
    // The server asks for a login that no stored login answers: the page is
    // asked for one, and once it gives it the amplifiers come online.
    void expect_the_page_asked_and_answered(websocket_client &page) {
        // An amplifier that does not answer is tried again every 15 s; 45 s
        // leave room for a busy machine.
        EXPECT_TRUE(page.wait_for("login_required", 45s)) << "the page was never asked to log in";
        EXPECT_NE(request("GET", "/api/login_devices").body.find("\"SYS1\""), std::string::npos);
        EXPECT_EQ(log_in(page), "done");
        EXPECT_TRUE(eventually([&] { return amplifiers_online(); }, 45s));
    }
};

// Two Tesira amplifier blocks behind a server that asks for a login.
constexpr const char *tesira_frames =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>"
    "<settings><setting><id>1</id></setting></settings>"
    "<frames><frame><id>1</id><frame_type>tesira</frame_type><model>5</model>"
    "<device_id>Amp1</device_id><server_address>198.51.100.10</server_address>"
    "<channels>1 2 3 4</channels></frame>"
    "<frame><id>2</id><frame_type>tesira</frame_type><model>5</model>"
    "<device_id>Amp2</device_id><server_address>198.51.100.10</server_address>"
    "<channels>5 6 7 8</channels></frame></frames><channels>"
    "<channel><id>1</id><frame_id>1</frame_id><device_id>Amp1</device_id></channel>"
    "<channel><id>2</id><frame_id>1</frame_id><device_id>Amp1</device_id></channel>"
    "<channel><id>3</id><frame_id>1</frame_id><device_id>Amp1</device_id></channel>"
    "<channel><id>4</id><frame_id>1</frame_id><device_id>Amp1</device_id></channel>"
    "<channel><id>5</id><frame_id>2</frame_id><device_id>Amp2</device_id></channel>"
    "<channel><id>6</id><frame_id>2</frame_id><device_id>Amp2</device_id></channel>"
    "<channel><id>7</id><frame_id>2</frame_id><device_id>Amp2</device_id></channel>"
    "<channel><id>8</id><frame_id>2</frame_id><device_id>Amp2</device_id></channel>"
    "</channels></configuration>\n";

TEST_F(TesiraLogin, LoginToATesiraServerThroughThePage) {
    SimulatedTesiraServer server(asking_for_a_login(), device_side_address);
    server.add_amplifier("Amp2");
    start(tesira_frames);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));

    // Two amplifiers behind the server: its name twice.
    EXPECT_EQ(request("GET", "/api/login_devices").body,
              "{\n    \"server\": \"SYS1\",\n    \"server\": \"SYS1\"\n}\n");

    std::string id;
    EXPECT_EQ(
        run_job(
            page,
            {{"method", "login"}, {"systemname", "SYS1"}, {"username", "u"}, {"password", "wrong"}},
            &id),
        "fail");
    EXPECT_EQ(attribute(parse_json(request("GET", "/requests/" + id).body), "login_result"), "3");
    EXPECT_NE(std::find(heard.begin(), heard.end(), "login_required"), heard.end());

    EXPECT_EQ(log_in(page), "done");
    EXPECT_EQ(request("GET", "/api/login_devices").body, "{\n}\n");

    // A rebuild makes a new device, which takes the stored login at once and
    // then answers the server's commands.
    heard.clear();
    const std::size_t commands_before = server.commands().size();
    EXPECT_EQ(run_job(page, {{"method", "refresh"}}), "done");
    EXPECT_EQ(std::find(heard.begin(), heard.end(), "login_required"), heard.end());
    EXPECT_GT(server.commands().size(), commands_before);
    EXPECT_EQ(request("GET", "/api/login_devices").body, "{\n}\n");

    // Associating another block of that server: the stored login answers
    // each new connection's prompt, so the block's own name is read and
    // nothing waits for a server that only waits for us.
    server.add_amplifier("Amp3");
    server.set_attribute("Amp3", "ampName", "\"Stage Left\"");
    heard.clear();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_job(page, {{"method", "assoc_tesira"},
                             {"server_address", device_side_address},
                             {"instance_tag", "Amp3"}}),
              "done");
    // Waiting at a prompt costs 8 s per connection (two here); 7 s leave
    // room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
    const std::vector<ptree> frames = rows("frames");
    EXPECT_NE(std::find_if(frames.begin(), frames.end(),
                           [](const ptree &frame) {
                               return attribute(frame, "name") == "Stage Left" &&
                                      attribute(frame, "device_id") == "Amp3";
                           }),
              frames.end());
    EXPECT_EQ(std::find(heard.begin(), heard.end(), "login_required"), heard.end());

    EXPECT_EQ(backend.stop(), 0);
    EXPECT_EQ(backend.read_log().find("pW0rd-unique"), std::string::npos);
}

// The page logged in while the server was down, so no server took the login
// and it is kept nowhere. When the server comes back asking for one, the page
// is asked again.
TEST_F(TesiraLogin, AServerBackAfterThePagesLoginAsksThePageAgain) {
    start(tesira_frames);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    EXPECT_EQ(log_in(page), "done");

    SimulatedTesiraServer server(asking_for_a_login(), device_side_address);
    server.add_amplifier("Amp2");
    expect_the_page_asked_and_answered(page);
}

// A server the amplifiers were online on restarts asking for a login, and
// none is stored for it.
TEST_F(TesiraLogin, AServerThatRestartsAskingForALoginAsksThePage) {
    SimulatedTesiraServer server(TesiraServerBehaviour{}, device_side_address);
    server.add_amplifier("Amp2");
    start(tesira_frames);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    ASSERT_TRUE(eventually([&] { return amplifiers_online(); }, 30s));

    server.change_behaviour([](TesiraServerBehaviour &b) { b = asking_for_a_login(); });
    server.drop_connections();
    expect_the_page_asked_and_answered(page);
    EXPECT_EQ(backend.stop(), 0);
    EXPECT_EQ(backend.read_log().find("pW0rd-unique"), std::string::npos);
}

} // namespace
} // namespace tovo_test
