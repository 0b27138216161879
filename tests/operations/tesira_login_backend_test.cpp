// The login to a simulated Tesira server through the real backend, as the
// page drives it. Each case runs in a network namespace of its own; the
// server listens on 198.51.100.10:23.
#include "tests/devices/simulated_tesira_server.h"
#include "tests/operations/backend_jobs.h"
#include "tests/operations/tesira_project.h"
#include "tests/support/network_namespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tovo_test {
namespace {

using boost::property_tree::ptree;

class TesiraLogin : public backend_jobs {
protected:
    static TesiraServerBehaviour asking_for_a_login() {
        return tovo_test::asking_for_a_login("pW0rd-unique");
    }
    std::string log_in(websocket_client &page) {
        return run_job(page, {{"method", "login"},
                              {"systemname", "SYS1"},
                              {"username", "u"},
                              {"password", "pW0rd-unique"}});
    }
    bool amplifiers_are(const char *status) {
        const std::vector<ptree> frames = rows("frames");
        return frames.size() == 2 &&
               std::all_of(frames.begin(), frames.end(), [&](const ptree &frame) {
                   return attribute(frame, "mon_network_status") == status;
               });
    }
    bool amplifiers_online() { return amplifiers_are("online"); }
    // Once the page is connected, logs in to the server through it and waits
    // until both amplifiers show online.
    void log_in_until_online(websocket_client &page) {
        ASSERT_TRUE(page.wait_for("new front end connected"));
        ASSERT_EQ(log_in(page), "done");
        ASSERT_TRUE(eventually([&] { return amplifiers_online(); }, 45s));
    }
    // Reads the page's texts while waiting for `done` (bounded by
    // `timeout`), noting whether the page was asked to log in meanwhile and
    // how the job followed (`job_id`) ended.
    bool watch_page(websocket_client &page, const std::function<bool()> &done,
                    std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto text = page.next_text(250ms))
                note(*text);
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
        }
    }
    // What the page was sent and has not read yet.
    void read_the_rest(websocket_client &page) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto text = page.next_text(1s);
            if (!text)
                return;
            note(*text);
        }
    }
    void note(const std::string &text) {
        if (text == "login_required")
            asked_to_log_in = true;
        if (job_id.empty() || !job_status.empty() ||
            text.find("\"type\":\"requests\",\"id\":\"" + job_id + "\"") == std::string::npos)
            return;
        for (const char *status : {"done", "fail"})
            if (text.find(std::string("\"status\":\"") + status + "\"") != std::string::npos) {
                job_status = status;
                job_ended = std::chrono::steady_clock::now();
            }
        const std::string result = "\"login_result\":\"";
        if (const auto at = text.find(result); at != std::string::npos)
            job_result = text.substr(at + result.size(),
                                     text.find('"', at + result.size()) - at - result.size());
    }
    // Registers and starts a login job as the page does, and follows it
    // (`job_id`) without waiting for its end.
    void start_login(const std::string &password) {
        const auto registered =
            request("POST", "/api/job/register/",
                    json_object({{"method", "login"}, {"systemname", "SYS1"}, {"username", "u"}}));
        ASSERT_EQ(registered.status, 200) << registered.raw;
        job_id = parse_json(registered.body).get<std::string>("id", "");
        job_status.clear();
        job_result.clear();
        const auto started = request("POST", "/api/job/start/",
                                     json_object({{"method", "login"},
                                                  {"systemname", "SYS1"},
                                                  {"username", "u"},
                                                  {"password", password},
                                                  {"id", job_id}}));
        ASSERT_EQ(started.status, 200) << started.raw;
    }
    std::string listed_servers() { return request("GET", "/api/login_devices").body; }
    // Connections opened from `first` on that offered the login.
    static std::size_t logins_offered(const SimulatedTesiraServer &server, std::size_t first) {
        std::size_t offered = 0;
        for (std::size_t i = first; i < server.connection_count(); ++i)
            offered += server.received(i).find("u\rpW0rd-unique\r") != std::string::npos;
        return offered;
    }
    static double seconds_since(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The server the amplifiers were online on answers normally again: they
    // come back by themselves, and nobody was asked for the login it never
    // refused.
    void expect_back_without_asking(websocket_client &page, const char *scenario) {
        const auto answering = std::chrono::steady_clock::now();
        const bool back = watch_page(
            page, [&] { return amplifiers_online(); }, 30s * sanitizer_slowdown);
        EXPECT_TRUE(back) << "the amplifiers stayed offline after the server answered again";
        std::printf("[ figure ] %s: both amplifiers %s %.1f s after the server answered\n",
                    scenario, back ? "online" : "still not online", seconds_since(answering));
        read_the_rest(page);
        EXPECT_FALSE(asked_to_log_in) << "the server never refused its stored login";
        EXPECT_EQ(request("GET", "/api/login_devices").body, "{\n}\n");
        EXPECT_EQ(backend.stop(), 0);
        const std::string log = backend.read_log();
        EXPECT_EQ(log.find("no longer takes its stored login"), std::string::npos);
        EXPECT_NE(log.find("gave no verdict on the login"), std::string::npos);
        EXPECT_EQ(log.find("pW0rd-unique"), std::string::npos);
    }
    // Set by watch_page and read_the_rest.
    bool asked_to_log_in = false;
    // The login job followed, and how it ended ("done", "fail"; empty while
    // it has not), with its login_result.
    std::string job_id;
    std::string job_status;
    std::string job_result;
    std::chrono::steady_clock::time_point job_ended;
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

TEST_F(TesiraLogin, LoginToATesiraServerThroughThePage) {
    SimulatedTesiraServer server(asking_for_a_login(), device_side_address);
    server.add_amplifier("Amp2");
    start(tesira_project(2).c_str());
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

// The page logged in while the server was down: no server judged the login,
// and its job ends without a verdict (4) once the wait is over; nothing is
// kept. When the server comes back asking for one, the page is asked again.
TEST_F(TesiraLogin, AServerBackAfterThePagesLoginAsksThePageAgain) {
    start(tesira_project(2).c_str());
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    start_login("pW0rd-unique");
    EXPECT_TRUE(watch_page(
        page, [&] { return !job_status.empty(); }, 90s * sanitizer_slowdown));
    EXPECT_EQ(job_status, "fail");
    EXPECT_EQ(job_result, "4");

    SimulatedTesiraServer server(asking_for_a_login(), device_side_address);
    server.add_amplifier("Amp2");
    expect_the_page_asked_and_answered(page);
}

// A server the amplifiers were online on restarts asking for a login, and
// none is stored for it.
TEST_F(TesiraLogin, AServerThatRestartsAskingForALoginAsksThePage) {
    SimulatedTesiraServer server(TesiraServerBehaviour{}, device_side_address);
    server.add_amplifier("Amp2");
    start(tesira_project(2).c_str());
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    ASSERT_TRUE(eventually([&] { return amplifiers_online(); }, 30s));

    server.change_behaviour([](TesiraServerBehaviour &b) { b = asking_for_a_login(); });
    server.drop_connections();
    expect_the_page_asked_and_answered(page);
    EXPECT_EQ(backend.stop(), 0);
    EXPECT_EQ(backend.read_log().find("pW0rd-unique"), std::string::npos);
}

// The server restarts and, for 30 s, says "Welcome" only after the client
// has stopped waiting for it (10 s or 12 s after the password, the wait being
// 8 s: a loaded machine may start the client's wait a second late); then it
// restarts normally, with the same login.
class TesiraSlowWelcome : public TesiraLogin, public ::testing::WithParamInterface<int> {};

TEST_P(TesiraSlowWelcome, AServerThatAnswersTheLoginLateIsLoggedInAgainWithTheStoredLogin) {
    SimulatedTesiraServer server(asking_for_a_login(), device_side_address);
    server.add_amplifier("Amp2");
    start(tesira_project(2).c_str());
    websocket_client page;
    ASSERT_NO_FATAL_FAILURE(log_in_until_online(page));

    const int delay_ms = GetParam();
    server.change_behaviour([&](TesiraServerBehaviour &b) { b.welcome_delay_ms = delay_ms; });
    const std::size_t first = server.connection_count();
    server.drop_connections();
    const auto restarted = std::chrono::steady_clock::now();
    // Both amplifiers offer their login to the slow server at least once.
    ASSERT_TRUE(watch_page(
        page,
        [&] { return seconds_since(restarted) >= 30.0 && logins_offered(server, first) >= 2; },
        120s * sanitizer_slowdown))
        << "the login was offered " << logins_offered(server, first) << " times";
    EXPECT_TRUE(amplifiers_are("offline"));

    server.change_behaviour([](TesiraServerBehaviour &b) { b.welcome_delay_ms = 0; });
    server.drop_connections();
    expect_back_without_asking(
        page, ("welcome " + std::to_string(delay_ms / 1000) + " s after the password").c_str());
}

INSTANTIATE_TEST_SUITE_P(PastTheClientsWait, TesiraSlowWelcome, ::testing::Values(10000, 12000));

// The server flaps: it hangs, answers again, and hangs once more just as a
// connection's password is in, so that login dialogue is never answered;
// then it answers for good.
TEST_F(TesiraLogin, AHangInsideALoginDialogueLeavesNoAmplifierOffline) {
    SimulatedTesiraServer server(asking_for_a_login(), device_side_address);
    server.add_amplifier("Amp2");
    start(tesira_project(2).c_str());
    websocket_client page;
    ASSERT_NO_FATAL_FAILURE(log_in_until_online(page));

    server.hang();
    ASSERT_TRUE(watch_page(
        page, [&] { return amplifiers_are("offline"); }, 60s))
        << "the amplifiers of a hung server never went offline";
    server.change_behaviour([](TesiraServerBehaviour &b) { b.hang_at_password = true; });
    server.recover();
    ASSERT_TRUE(watch_page(
        page, [&] { return server.hung(); }, 90s * sanitizer_slowdown))
        << "no login dialogue reached its password";
    server.recover();
    expect_back_without_asking(page, "a hang inside a login dialogue");
}

// The server restarts with a new password. Its first new connection says
// nothing for 9 s, the other refuses the stored login, so the page is asked;
// the server hangs as the user types a password, and answers again 12 s
// later. The job ends only with the server's verdict on the typed login,
// which reaches every amplifier: a right one is stored at the first
// "Welcome" and serves both, a wrong one asks the page again.
struct typed_while_hung {
    const char *name;
    const char *password;
    const char *job_status;
    const char *login_result;
    bool online; // both amplifiers come back
};

class TesiraTypedLogin : public TesiraLogin,
                         public ::testing::WithParamInterface<typed_while_hung> {};

TEST_P(TesiraTypedLogin, ALoginTypedWhileTheServerHangsWaitsForItsVerdict) {
    const typed_while_hung &c = GetParam();
    SimulatedTesiraServer server(asking_for_a_login(), device_side_address);
    server.add_amplifier("Amp2");
    start(tesira_project(2).c_str());
    websocket_client page;
    ASSERT_NO_FATAL_FAILURE(log_in_until_online(page));

    server.change_behaviour([](TesiraServerBehaviour &b) {
        b.password = "n3w-unique";
        b.stall_next_connection_ms = 9000;
    });
    server.drop_connections();
    ASSERT_TRUE(watch_page(
        page, [&] { return asked_to_log_in; }, 60s * sanitizer_slowdown))
        << "the stored login was refused and the page never asked";

    server.hang();
    const auto typed = std::chrono::steady_clock::now();
    start_login(c.password);
    // Nobody has taken or refused the login while the server hangs.
    watch_page(
        page, [&] { return !job_status.empty(); }, 12s);
    EXPECT_EQ(job_status, "") << "the job ended "
                              << std::chrono::duration<double>(job_ended - typed).count()
                              << " s after the login was typed, while the server hung";
    const bool ended_early = !job_status.empty();
    asked_to_log_in = false;
    server.recover();
    const auto answering = std::chrono::steady_clock::now();

    const bool ended = watch_page(
        page, [&] { return job_status == c.job_status && (!c.online || amplifiers_online()); },
        90s * sanitizer_slowdown);
    EXPECT_TRUE(ended) << "job " << (job_status.empty() ? "still running" : job_status)
                       << ", amplifiers " << (amplifiers_online() ? "online" : "not both online");
    std::printf("[ figure ] %s: the job ended \"%s\" %.1f s after the login was typed (%s); "
                "both amplifiers %s %.1f s after the server answered again\n",
                c.name, job_status.c_str(),
                job_status.empty() ? 0.0 : std::chrono::duration<double>(job_ended - typed).count(),
                ended_early ? "while the server hung" : "after its verdict",
                amplifiers_online() ? "online" : "not online", seconds_since(answering));
    EXPECT_EQ(job_result, c.login_result);
    if (c.online) {
        // They stay online: neither is offered anything but the typed login.
        EXPECT_TRUE(watch_page(
                        page, [&] { return !amplifiers_online(); }, 20s) == false)
            << "an amplifier went offline again";
        read_the_rest(page);
        EXPECT_FALSE(asked_to_log_in) << "the page was asked again after its login was taken";
        EXPECT_EQ(listed_servers(), "{\n}\n");
    } else {
        read_the_rest(page);
        EXPECT_TRUE(asked_to_log_in) << "a refused login did not ask the page again";
        EXPECT_NE(listed_servers().find("\"SYS1\""), std::string::npos);
        EXPECT_TRUE(amplifiers_are("offline"));
    }
    EXPECT_EQ(backend.stop(), 0);
    const std::string log = backend.read_log();
    EXPECT_EQ(log.find("pW0rd-unique"), std::string::npos);
    EXPECT_EQ(log.find("n3w-unique"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    VerdictsLate, TesiraTypedLogin,
    ::testing::Values(typed_while_hung{"right password", "n3w-unique", "done", "0", true},
                      typed_while_hung{"wrong password", "wr0ng-unique", "fail", "3", false}),
    [](const auto &info) {
        return std::string(info.param.online ? "RightPassword" : "WrongPassword");
    });

// The server lists as asking for a login only while one of its dialogues
// waits for one: a command left unanswered, or a connection the server
// drops under a command, makes an amplifier offline until its retry, and no
// dialogue asks.
TEST_F(TesiraLogin, OnlyAServerThatAsksIsListed) {
    SimulatedTesiraServer server(asking_for_a_login(), device_side_address);
    server.add_amplifier("Amp2");
    start(tesira_project(2).c_str());
    websocket_client page;
    ASSERT_NO_FATAL_FAILURE(log_in_until_online(page));

    struct failure {
        const char *name;
        std::function<void()> cause;
        std::function<void()> end;
    };
    const failure failures[] = {
        {"an unanswered read",
         [&] {
             server.change_behaviour([](TesiraServerBehaviour &b) { b.silent_blocks = {"Amp1"}; });
         },
         [&] {
             server.change_behaviour([](TesiraServerBehaviour &b) { b.silent_blocks.clear(); });
         }},
        {"a connection dropped under a command",
         [&] { server.change_behaviour([](TesiraServerBehaviour &b) { b.close_on_command = 1; }); },
         [&] {
             server.change_behaviour([](TesiraServerBehaviour &b) { b.close_on_command = 0; });
         }},
    };
    for (const failure &f : failures) {
        SCOPED_TRACE(f.name);
        f.cause();
        ASSERT_TRUE(watch_page(
            page, [&] { return !amplifiers_online(); }, 30s))
            << "no amplifier went offline";
        f.end();
        // Until both are back (a retry comes 15 s after an amplifier's last
        // try), the server never asks.
        const auto since = std::chrono::steady_clock::now();
        int listed = 0;
        int looks = 0;
        double first_listed = -1;
        const bool back = watch_page(
            page,
            [&] {
                ++looks;
                if (listed_servers() != "{\n}\n") {
                    if (listed++ == 0)
                        first_listed = seconds_since(since);
                }
                return amplifiers_online();
            },
            45s * sanitizer_slowdown);
        std::printf("[ figure ] after %s: the server listed in %d of %d looks (first %.1f s "
                    "after), both amplifiers back %.1f s after\n",
                    f.name, listed, looks, first_listed, seconds_since(since));
        EXPECT_TRUE(back);
        EXPECT_EQ(listed, 0) << "listed though it never asked";
    }
    read_the_rest(page);
    EXPECT_FALSE(asked_to_log_in);
}

// Amplifiers behind a server that asks for a login are offline until the
// page gives one; once the server takes it they come back within a round
// or two, not at their next retry (15 s after their last try).
TEST_F(TesiraLogin, AmplifiersComeBackAsSoonAsTheirServerTakesALogin) {
    SimulatedTesiraServer server(asking_for_a_login(), device_side_address);
    server.add_amplifier("Amp2");
    start(tesira_project(2).c_str());
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    ASSERT_TRUE(eventually([&] { return amplifiers_are("offline"); }, 45s));
    EXPECT_EQ(log_in(page), "done");
    const auto logged_in = std::chrono::steady_clock::now();
    const bool back = watch_page(
        page, [&] { return amplifiers_online(); }, 30s);
    std::printf("[ figure ] both amplifiers %s %.1f s after the login was taken\n",
                back ? "online" : "not online", seconds_since(logged_in));
    ASSERT_TRUE(back);
    // A round is a second; 8 s leave room for a busy machine, and are well
    // short of the retry.
    EXPECT_LT(seconds_since(logged_in), 8.0);
    EXPECT_EQ(backend.stop(), 0);
}

} // namespace
} // namespace tovo_test
