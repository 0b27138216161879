// Logins typed on the page while their Tesira server judges them late,
// through the real backend: each login job ends with what the server said of
// its own login, the last one typed is the one the server judges, and the
// page is asked again at most once per refusal. Each case runs in a network
// namespace of its own; the server listens on 198.51.100.10:23.
#include "tests/devices/simulated_tesira_server.h"
#include "tests/operations/backend_jobs.h"
#include "tests/operations/tesira_project.h"
#include "tests/support/network_namespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovo_test {
namespace {

constexpr const char *right_password = "r1ght-unique";
constexpr const char *wrong_password = "wr0ng-unique";

class TypedLogins : public backend_jobs {
protected:
    static TesiraServerBehaviour asking_for_a_login() {
        return tovo_test::asking_for_a_login(right_password);
    }
    // The server asks for a login and both its amplifiers wait for one.
    void start_asking_server(int pages = 1, bool one_amplifier = false) {
        server = std::make_unique<SimulatedTesiraServer>(asking_for_a_login(), device_side_address);
        server->add_amplifier("Amp2");
        start(tesira_project(one_amplifier ? 1 : 2).c_str());
        for (int i = 0; i < pages; ++i) {
            this->pages.push_back(std::make_unique<websocket_client>());
            ASSERT_TRUE(this->pages.back()->wait_for("new front end connected"));
        }
        const std::string listed =
            one_amplifier ? "{\n    \"server\": \"SYS1\"\n}\n"
                          : "{\n    \"server\": \"SYS1\",\n    \"server\": \"SYS1\"\n}\n";
        ASSERT_TRUE(eventually([&] { return listed_servers() == listed; }, 45s))
            << "the server was never listed as asking: " << listed_servers();
    }
    std::string listed_servers() { return request("GET", "/api/login_devices").body; }

    // Registers and starts a login job as a page does; answers its id.
    std::string type_login(const std::string &password, const std::string &system = "SYS1") {
        const auto registered =
            request("POST", "/api/job/register/",
                    json_object({{"method", "login"}, {"systemname", system}, {"username", "u"}}));
        EXPECT_EQ(registered.status, 200) << registered.raw;
        const std::string id = parse_json(registered.body).get<std::string>("id", "");
        const auto started = request("POST", "/api/job/start/",
                                     json_object({{"method", "login"},
                                                  {"systemname", system},
                                                  {"username", "u"},
                                                  {"password", password},
                                                  {"id", id}}),
                                     {}, 60s);
        EXPECT_EQ(started.status, 200) << started.raw;
        return id;
    }
    struct job_end {
        std::string status; // empty while the job waits
        std::string result;
    };
    // How the job ended, as the pages heard it (a finished request's row
    // does not stay for long).
    job_end job(const std::string &id) {
        read_pages(0ms);
        const auto found = ends.find(id);
        return found == ends.end() ? job_end{} : found->second;
    }
    void note(const std::string &text) {
        const std::string head = "\"type\":\"requests\",\"id\":\"";
        const auto at = text.find(head);
        if (at == std::string::npos)
            return;
        const std::string id =
            text.substr(at + head.size(), text.find('"', at + head.size()) - at - head.size());
        job_end &end = ends[id];
        if (!end.status.empty())
            return;
        for (const char *status : {"done", "fail"})
            if (text.find(std::string("\"status\":\"") + status + "\"") != std::string::npos)
                end.status = status;
        const std::string result = "\"login_result\":\"";
        if (const auto r = text.find(result); r != std::string::npos)
            end.result = text.substr(r + result.size(),
                                     text.find('"', r + result.size()) - r - result.size());
    }
    // Reads what the pages were sent, counting the requests to log in.
    void read_pages(std::chrono::milliseconds wait = 100ms) {
        for (std::size_t i = 0; i < pages.size(); ++i)
            while (const auto text = pages[i]->next_text(wait)) {
                if (*text == "login_required")
                    ++asked[i];
                note(*text);
                wait = 0ms;
            }
    }
    // Waits for `done` while reading the pages.
    bool watch(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            read_pages(200ms);
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
        }
    }
    bool amplifiers_online() {
        const std::vector<ptree> frames = rows("frames");
        return frames.size() == 2 &&
               std::all_of(frames.begin(), frames.end(), [&](const ptree &frame) {
                   return attribute(frame, "mon_network_status") == "online";
               });
    }
    std::size_t verdicts_on(const std::string &password, bool taken) const {
        const auto all = server->verdicts();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto &v) {
            return v.password == password && v.taken == taken;
        }));
    }
    std::string verdicts_text() const {
        std::string text;
        for (const auto &v : server->verdicts())
            text += (v.taken ? " took " : " refused ") + v.password.substr(0, 20);
        return text.empty() ? " none" : text;
    }
    // A job's end matches what the server said of its password: "done" only
    // when the server took it, "fail" 3 only when it refused it, "fail" 4
    // only when the server never judged it.
    void expect_told_what_happened(const std::string &id, const std::string &password) {
        const job_end end = job(id);
        SCOPED_TRACE("job " + id + " (" + password + ") ended " + end.status + " " + end.result +
                     "; the server" + verdicts_text());
        if (end.status == "done") {
            EXPECT_EQ(end.result, "0");
            EXPECT_GT(verdicts_on(password, true), 0u) << "done, but the server never took it";
        } else if (end.result == "3") {
            EXPECT_GT(verdicts_on(password, false), 0u) << "refused, but the server never was";
        } else if (end.result == "4") {
            EXPECT_EQ(verdicts_on(password, true) + verdicts_on(password, false), 0u)
                << "no verdict, but the server gave one";
        } else {
            ADD_FAILURE() << "unexpected end";
        }
    }
    void expect_no_password_in_log() {
        EXPECT_EQ(backend.stop(), 0);
        const std::string log = backend.read_log();
        EXPECT_EQ(log.find(right_password), std::string::npos);
        EXPECT_EQ(log.find(wrong_password), std::string::npos);
    }

    std::unique_ptr<SimulatedTesiraServer> server;
    std::vector<std::unique_ptr<websocket_client>> pages;
    int asked[2] = {0, 0};
    std::map<std::string, job_end> ends;
};

// Two logins typed for the server, wrong then right or right then wrong,
// `apart` from each other, from one page or from two, while the server
// gives its verdicts `verdict_delay` after each password.
struct two_logins {
    int verdict_delay_ms;
    bool wrong_first;
    int apart_ms;
    int pages;
};

class TypedLoginPairs : public TypedLogins, public ::testing::WithParamInterface<two_logins> {};

TEST_P(TypedLoginPairs, EachJobSaysWhatTheServerSaidOfItsOwnLogin) {
    const two_logins &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_asking_server(c.pages));
    server->change_behaviour(
        [&](TesiraServerBehaviour &b) { b.verdict_delay_ms = c.verdict_delay_ms; });
    read_pages();
    asked[0] = asked[1] = 0;
    const std::size_t verdicts_before = server->verdicts().size();

    const std::string first_password = c.wrong_first ? wrong_password : right_password;
    const std::string last_password = c.wrong_first ? right_password : wrong_password;
    const auto typed = std::chrono::steady_clock::now();
    const std::string first = type_login(first_password);
    // The user's own pace between the two logins.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.apart_ms));
    const std::string last = type_login(last_password);
    const auto last_typed = std::chrono::steady_clock::now();

    const bool ended =
        watch([&] { return !job(first).status.empty() && !job(last).status.empty(); },
              90s * sanitizer_slowdown);
    const double first_took = std::chrono::duration<double>(last_typed - typed).count();
    EXPECT_TRUE(ended) << "first job " << job(first).status << ", last job " << job(last).status;
    const job_end first_end = job(first);
    const job_end last_end = job(last);
    std::printf("[ figure ] first %s ended %s %s, last %s ended %s %s, the server%s; both typed "
                "within %.2f s\n",
                first_password.c_str(), first_end.status.c_str(), first_end.result.c_str(),
                last_password.c_str(), last_end.status.c_str(), last_end.result.c_str(),
                verdicts_text().c_str(), first_took);
    expect_told_what_happened(first, first_password);
    expect_told_what_happened(last, last_password);
    // The last login typed is the one the server judges.
    EXPECT_NE(last_end.result, "4") << "the server never judged the last login typed";

    if (verdicts_on(right_password, true) > 0) {
        EXPECT_TRUE(watch([&] { return amplifiers_online(); }, 45s))
            << "the server took a login and its amplifiers stayed offline";
    }
    read_pages(1s);
    const std::size_t refusals = [&] {
        const auto all = server->verdicts();
        return static_cast<std::size_t>(std::count_if(all.begin() + verdicts_before, all.end(),
                                                      [](const auto &v) { return !v.taken; }));
    }();
    for (int i = 0; i < c.pages; ++i)
        EXPECT_LE(static_cast<std::size_t>(asked[i]), refusals)
            << "page " << i << " was asked to log in " << asked[i] << " times for " << refusals
            << " refusals";
    expect_no_password_in_log();
}

INSTANTIATE_TEST_SUITE_P(VerdictsLate, TypedLoginPairs, ::testing::ValuesIn([] {
                             std::vector<two_logins> rows;
                             for (const int delay : {0, 3000, 5000})
                                 for (const bool wrong_first : {true, false})
                                     for (const int apart : {50, 3000})
                                         for (const int pages : {1, 2})
                                             rows.push_back({delay, wrong_first, apart, pages});
                             return rows;
                         }()),
                         [](const auto &info) {
                             const two_logins &c = info.param;
                             return "Late" + std::to_string(c.verdict_delay_ms / 1000) + "s_" +
                                    (c.wrong_first ? "WrongThenRight_" : "RightThenWrong_") +
                                    (c.apart_ms < 1000 ? std::string("50msApart_")
                                                       : std::string("3sApart_")) +
                                    (c.pages == 1 ? "OnePage" : "TwoPages");
                         });

// A job whose request row is deleted while the server hangs: its login is
// withdrawn, never offered once the server answers again, and the next
// login typed for that server is judged and ends with its verdict.
TEST_F(TypedLogins, ADeletedJobsLoginIsWithdrawn) {
    ASSERT_NO_FATAL_FAILURE(start_asking_server());
    server->hang();
    const std::string deleted = type_login(wrong_password);
    ASSERT_EQ(request("DELETE", "/requests/" + deleted).status, 200);
    server->recover();
    const std::string next = type_login(right_password);
    const bool ended = watch([&] { return job(next).status == "done"; }, 40s * sanitizer_slowdown);
    EXPECT_TRUE(ended) << "the next login's job: " << job(next).status << " " << job(next).result
                       << "; the server" << verdicts_text();
    EXPECT_EQ(verdicts_on(wrong_password, false), 0u)
        << "the deleted job's login was offered:" << verdicts_text();
    expect_no_password_in_log();
}

// A job whose server leaves the project (another project is loaded) ends
// "fail" 4 at once; its login is withdrawn.
TEST_F(TypedLogins, AJobWhoseServerLeavesTheProjectEndsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_asking_server());
    server->hang();
    const std::string waiting = type_login(right_password);
    EXPECT_TRUE(watch([&] { return server->connection_count() > 0; }, 10s));
    EXPECT_EQ(job(waiting).status, "") << "ended while the server hung";
    ASSERT_EQ(run_job(*pages[0], {{"method", "import_config"}, {"data", empty_project}}), "done");
    const auto loaded = std::chrono::steady_clock::now();
    const bool ended = watch([&] { return !job(waiting).status.empty(); }, 30s);
    EXPECT_TRUE(ended);
    std::printf("[ figure ] the job ended %.1f s after its server left the project\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded).count());
    EXPECT_EQ(job(waiting).status, "fail");
    EXPECT_EQ(job(waiting).result, "4");
    // "At once": well short of the 60 s a job waits for a verdict.
    EXPECT_LT(std::chrono::steady_clock::now() - loaded, 20s);
    server->recover();
    expect_no_password_in_log();
}

// A system name that no server of the project carries: the job fails at
// once, and the credentials go nowhere.
TEST_F(TypedLogins, ASystemNameNoServerCarriesFails) {
    ASSERT_NO_FATAL_FAILURE(start_asking_server());
    const std::size_t connections = server->connection_count();
    const std::string id = type_login(right_password, "SYS9");
    EXPECT_TRUE(watch([&] { return !job(id).status.empty(); }, 30s));
    EXPECT_EQ(job(id).status, "fail");
    EXPECT_EQ(job(id).result, "6");
    for (std::size_t i = connections; i < server->connection_count(); ++i)
        EXPECT_EQ(server->received(i).find(right_password), std::string::npos);
    EXPECT_TRUE(server->verdicts().empty()) << verdicts_text();
    expect_no_password_in_log();
}

// Logins typed when the server is logged in already and asks for nothing:
// each is tried on the server in a dialogue of its own and ends with its
// verdict, never "done" for a login the server did not take.
TEST_F(TypedLogins, ALoginTypedWhenNoServerAsksEndsWithTheServersVerdict) {
    ASSERT_NO_FATAL_FAILURE(start_asking_server());
    const std::string first = type_login(right_password);
    ASSERT_TRUE(watch([&] { return job(first).status == "done" && amplifiers_online(); }, 45s));
    ASSERT_EQ(listed_servers(), "{\n}\n");

    const std::string wrong = type_login(wrong_password);
    EXPECT_TRUE(watch([&] { return !job(wrong).status.empty(); }, 45s));
    EXPECT_EQ(job(wrong).status, "fail") << verdicts_text();
    EXPECT_EQ(job(wrong).result, "3");
    EXPECT_EQ(verdicts_on(wrong_password, false), 1u) << verdicts_text();

    const std::string right = type_login(right_password);
    EXPECT_TRUE(watch([&] { return !job(right).status.empty(); }, 45s));
    EXPECT_EQ(job(right).status, "done");
    // The amplifiers stay online on their logged-in connections.
    EXPECT_TRUE(amplifiers_online());
    expect_no_password_in_log();
}

// A password no login line carries (1 MB) fails at once with its cause in
// the log, and goes to no server.
TEST_F(TypedLogins, AnOversizedPasswordFailsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_asking_server());
    const auto typed = std::chrono::steady_clock::now();
    const std::string id = type_login(std::string(1 << 20, 'x'));
    EXPECT_TRUE(watch([&] { return !job(id).status.empty(); }, 30s));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - typed).count();
    std::printf("[ figure ] a 1 MB password ended its job in %.1f s\n", took);
    EXPECT_EQ(job(id).status, "fail");
    EXPECT_EQ(job(id).result, "5");
    EXPECT_LT(took, 10.0);
    EXPECT_TRUE(server->verdicts().empty()) << verdicts_text();
    EXPECT_EQ(backend.stop(), 0);
    EXPECT_NE(backend.read_log().find("longer than 255 bytes"), std::string::npos);
}

// Which servers ask is answered while a login dialogue waits for the
// server's verdict (20 s here), never after it.
TEST_F(TypedLogins, TheServersThatAskAreListedWhileADialogueWaits) {
    ASSERT_NO_FATAL_FAILURE(start_asking_server());
    server->change_behaviour([](TesiraServerBehaviour &b) { b.verdict_delay_ms = 20000; });
    const std::size_t connections = server->connection_count();
    type_login(wrong_password);
    ASSERT_TRUE(watch(
        [&] {
            for (std::size_t i = connections; i < server->connection_count(); ++i)
                if (server->received(i).find(wrong_password) != std::string::npos)
                    return true;
            return false;
        },
        15s))
        << "the login never reached the server";
    double slowest = 0;
    for (int i = 0; i < 5; ++i) {
        const auto asked_at = std::chrono::steady_clock::now();
        const auto reply = request("GET", "/api/login_devices");
        EXPECT_EQ(reply.status, 200);
        slowest = std::max(
            slowest,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked_at).count());
    }
    std::printf("[ figure ] /api/login_devices answered within %.2f s while a dialogue waited\n",
                slowest);
    // Well under the dialogue's 20 s wait.
    EXPECT_LT(slowest, 5.0);
    expect_no_password_in_log();
}

// A server of one amplifier takes the right login, sent first, while a wrong
// one typed 50 ms later waits: no connection of it asks any more, yet the
// wrong login is judged by the server, in a dialogue of its own.
TEST_F(TypedLogins, TheLastLoginTypedIsJudgedWhenTheOnlyConnectionIsLetIn) {
    ASSERT_NO_FATAL_FAILURE(start_asking_server(1, true));
    server->change_behaviour([](TesiraServerBehaviour &b) { b.verdict_delay_ms = 3000; });
    const std::string first = type_login(right_password);
    std::this_thread::sleep_for(50ms);
    const std::string last = type_login(wrong_password);
    EXPECT_TRUE(watch([&] { return !job(first).status.empty() && !job(last).status.empty(); },
                      90s * sanitizer_slowdown));
    expect_told_what_happened(first, right_password);
    expect_told_what_happened(last, wrong_password);
    EXPECT_EQ(job(last).result, "3") << "the last login typed was not judged:" << verdicts_text();
    expect_no_password_in_log();
}

} // namespace
} // namespace tovo_test
