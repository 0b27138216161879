// Logins to Tesira servers through the registry, with fake devices.
#include "operations/device_logins.h"
#include "operations/device_registry.h"
#include "operations/registry_handlers.h"
#include "tests/model/log_capture.h"
#include "tests/operations/registry_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using tovo_test::fake_device;

constexpr const char *secret = "pW0rd-unique";

class DeviceLogins : public tovo_test::registry_fixture {
protected:
    // Two amplifiers behind 198.51.100.10 ("SYS1", greeting on a line of its
    // own), one behind .11 ("SYS2").
    void add_servers() {
        fakes.servers["198.51.100.10"] = {"\r\nSYS1\r", "u", secret};
        fakes.servers["198.51.100.11"] = {"SYS2", "v", "other"};
        add_frame(
            {{"frame_type", "tesira"}, {"device_id", "A1"}, {"server_address", "198.51.100.10"}});
        add_frame(
            {{"frame_type", "tesira"}, {"device_id", "A2"}, {"server_address", "198.51.100.10"}});
        add_frame(
            {{"frame_type", "tesira"}, {"device_id", "B1"}, {"server_address", "198.51.100.11"}});
        add_frame({{"frame_type", "mirel"}, {"device_id", "0000002a:0000001f"}});
        orv::generate_devices(service, false);
        take_messages();
    }
    std::shared_ptr<fake_device> device(const std::string &key) {
        std::shared_ptr<orv::amp::device> found;
        orv::find_device(service, key, found);
        return std::static_pointer_cast<fake_device>(found);
    }
    orv::model login_request(const char *system, const char *user, const char *password) {
        orv::model request;
        request.set("method", "login");
        if (system)
            request.set("systemname", system);
        if (user)
            request.set("username", user);
        if (password)
            request.set("password", password);
        return request;
    }
    // A login job is followed only while its request's row is there.
    void add_request_row(int id) {
        orv::model row(id);
        row.set("method", "login");
        service.get_generic_model("requests").insert(row);
    }
    std::vector<std::string> servers() {
        std::vector<std::string> names{"stale"};
        orv::list_login_servers(service, names);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(DeviceLogins, ServersAskingForALoginAreListedOncePerAmplifier) {
    EXPECT_TRUE(servers().empty());
    add_servers();
    EXPECT_EQ(servers(), (std::vector<std::string>{"SYS1", "SYS1", "SYS2"}));
}

TEST_F(DeviceLogins, OneLoginServesEveryAmplifierOfItsServerAndIsKept) {
    add_servers();
    tovo_test::log_capture log;
    orv::model request = login_request("SYS1", "u", secret);
    orv::handle_login(request, service);

    EXPECT_EQ(request.get_string("login_result"), "0");
    EXPECT_EQ(request.get_string("status"), "done");
    EXPECT_EQ(request.get_string("password"), "");
    EXPECT_TRUE(device("A1")->is_connected());
    EXPECT_TRUE(device("A2")->is_connected());
    EXPECT_TRUE(device("B1")->logins_given.empty());
    EXPECT_EQ(servers(), std::vector<std::string>{"SYS2"});
    const std::vector<std::string> messages = take_messages();
    EXPECT_EQ(count(messages, "sigupdate"), 1);
    EXPECT_EQ(count(messages, "login_required"), 0);

    ASSERT_EQ(service.logins.size(), 1u);
    const orv::model stored = service.logins.get_all()[0];
    EXPECT_EQ(stored.get_string("name"), "SYS1");
    EXPECT_EQ(stored.get_string("server_address"), "198.51.100.10");

    // New device objects take the stored login without asking the pages.
    orv::generate_devices(service, false);
    EXPECT_TRUE(device("A1")->is_connected());
    EXPECT_EQ(device("A1")->logins_given.size(), 1u);
    EXPECT_EQ(count(take_messages(), "login_required"), 1); // SYS2 only
    EXPECT_EQ(log.text().find(secret), std::string::npos);
}

// A server that says neither "Welcome" nor "incorrect" to the page's login
// has not refused it: the request is not failed, the pages are not asked
// again, and the server is no longer listed as asking. Nothing is kept for
// it until it takes the login.
TEST_F(DeviceLogins, ALoginAServerGaveNoVerdictOnIsNotARefusal) {
    add_servers();
    device("A1")->no_verdict = true;
    tovo_test::log_capture log;
    orv::model request = login_request("SYS1", "u", secret);
    orv::handle_login(request, service);

    EXPECT_EQ(request.get_string("login_result"), "0");
    EXPECT_EQ(request.get_string("status"), "done");
    EXPECT_EQ(count(take_messages(), "login_required"), 0);
    EXPECT_EQ(device("A1")->logins_given.size(), 1u);
    EXPECT_TRUE(device("A2")->is_connected()) << "the next device is given the login as well";
    EXPECT_EQ(servers(), std::vector<std::string>{"SYS2"});
    EXPECT_TRUE(log.contains("Tesira server 198.51.100.10 gave no verdict on the login for SYS1"));
    ASSERT_EQ(service.logins.size(), 1u); // kept for the server, which took it on A2
    EXPECT_EQ(log.text().find(secret), std::string::npos);
}

TEST_F(DeviceLogins, ANewerLoginReplacesTheStoredOne) {
    add_servers();
    orv::model first = login_request("SYS1", "u", secret);
    ASSERT_EQ(orv::server_login(first, service), orv::login_done);
    const int first_id = service.logins.get_all()[0].id;
    fakes.servers["198.51.100.10"] = {"\r\nSYS1\r", "w", "new"};
    orv::generate_devices(service, false);
    orv::model second = login_request("SYS1", "w", "new");
    ASSERT_EQ(orv::server_login(second, service), orv::login_done);
    ASSERT_EQ(service.logins.size(), 1u);
    const orv::model stored = service.logins.get_all()[0];
    EXPECT_EQ(stored.get_string("login"), "w");
    EXPECT_EQ(stored.get_string("pass"), "new");
    EXPECT_NE(stored.id, first_id);
}

TEST_F(DeviceLogins, RequestsThatCannotLogIn) {
    struct refused {
        const char *name;
        const char *system;
        const char *user;
        const char *password;
        unsigned code;
        const char *logged;
        int login_required;
        bool credentials_sent;
    };
    const refused cases[] = {
        {"no system name", nullptr, "u", secret, 1,
         "ERROR in server login: missing server or system name.", 0, false},
        {"no user name", "SYS1", nullptr, secret, 2,
         "ERROR in server login: missing username in request.", 0, false},
        {"wrong password", "SYS1", "u", "wrong", 3, "refused", 1, true},
        {"no password at all", "SYS1", "u", nullptr, 3, "refused", 1, true},
        {"a line break in the password", "SYS1", "u", "x\r\nset", 5, "holds a line break", 1,
         false},
        {"a line break in the user name", "SYS1", "u\nx", secret, 5, "holds a line break", 1,
         false},
        {"a password no login line carries", "SYS1", "u", "x", 5, "longer than 255 bytes", 1,
         false},
    };
    add_servers();
    for (const refused &c : cases) {
        SCOPED_TRACE(c.name);
        orv::generate_devices(service, false);
        take_messages();
        tovo_test::log_capture log;
        orv::model request = login_request(c.system, c.user, c.password);
        if (c.code == 5 && std::string(c.password) == "x")
            request.set("password", std::string(orv::login_text_limit + 1, 'x'));
        orv::handle_login(request, service);
        EXPECT_EQ(request.get_string("login_result"), std::to_string(c.code));
        EXPECT_EQ(request.get_string("status"), "fail");
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        const std::vector<std::string> messages = take_messages();
        EXPECT_EQ(count(messages, "login_required"), c.login_required);
        EXPECT_EQ(count(messages, "sigupdate"), 1);
        EXPECT_EQ(!device("A1")->logins_given.empty(), c.credentials_sent);
        EXPECT_TRUE(service.logins.empty());
        EXPECT_FALSE(request.has("password") && !request.get_string("password").empty());
    }
}

// The pages hear that a server asks for a login only once /api/login_devices
// lists it: a page that asks at once must not find an empty list.
TEST_F(DeviceLogins, PagesHearOfALoginOnlyOnceTheServerIsListed) {
    fakes.servers["198.51.100.10"] = {"SYS1", "u", secret};
    add_frame({{"frame_type", "tesira"}, {"device_id", "A1"}, {"server_address", "198.51.100.10"}});
    add_frame({{"frame_type", "mirel"}, {"device_id", "0000002a:0000001f"}});
    fakes.mirel_make_delay = std::chrono::milliseconds(500); // the rebuild goes on meanwhile
    std::thread rebuild([&] { orv::generate_devices(service, false); });
    std::vector<std::string> listed;
    bool heard = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!heard && std::chrono::steady_clock::now() < until) {
        if (page.size() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        std::string text;
        heard = page.pop(text) && text == "login_required";
    }
    orv::list_login_servers(service, listed);
    rebuild.join();
    EXPECT_TRUE(heard);
    EXPECT_EQ(listed, std::vector<std::string>{"SYS1"});
}

// Credentials go only to servers of the project that carry their name: a
// name no server carries fails, and nothing is kept.
TEST_F(DeviceLogins, ALoginForAServerThatDoesNotAskIsNeitherSentNorKept) {
    add_frame({{"frame_type", "mirel"}, {"device_id", "0000002a:0000001f"}});
    orv::generate_devices(service, false);
    orv::model anywhere = login_request("SYS9", "u", secret);
    EXPECT_EQ(orv::server_login(anywhere, service), orv::login_no_such_server);
    EXPECT_TRUE(service.logins.empty()); // no server to keep it for

    orv::model for_server = login_request("SYS9", "u", secret);
    for_server.set("server_address", "198.51.100.12");
    EXPECT_EQ(orv::server_login(for_server, service), orv::login_no_such_server);
    EXPECT_TRUE(service.logins.empty());

    // Its devices, made later, ask the pages themselves.
    fakes.servers["198.51.100.12"] = {"SYS9", "u", secret};
    add_frame({{"frame_type", "tesira"}, {"device_id", "C1"}, {"server_address", "198.51.100.12"}});
    take_messages();
    orv::generate_devices(service, false);
    EXPECT_FALSE(device("C1")->is_connected());
    EXPECT_TRUE(device("C1")->logins_given.empty());
    EXPECT_EQ(count(take_messages(), "login_required"), 1);
}

// Two servers show one banner; one of them takes the credentials. That one
// keeps them for every later rebuild, whatever the other said, and in
// whatever order the registry holds them.
TEST_F(DeviceLogins, EachServerThatTakesALoginKeepsIt) {
    add_servers();
    fakes.servers["198.51.100.12"] = {"\r\nSYS1\r", "u", "another"};
    add_frame({{"frame_type", "tesira"}, {"device_id", "A0"}, {"server_address", "198.51.100.12"}});
    orv::generate_devices(service, false);
    take_messages();

    orv::model request = login_request("SYS1", "u", secret);
    orv::handle_login(request, service);
    EXPECT_EQ(request.get_string("login_result"), "3");
    EXPECT_EQ(count(take_messages(), "login_required"), 1);
    EXPECT_EQ(device("A0")->logins_given.size(), 1u);
    EXPECT_FALSE(device("A0")->is_connected());
    EXPECT_TRUE(device("A1")->is_connected());
    EXPECT_TRUE(device("A2")->is_connected());
    ASSERT_EQ(service.logins.size(), 1u);
    EXPECT_EQ(service.logins.get_all()[0].get_string("server_address"), "198.51.100.10");

    orv::generate_devices(service, false);
    EXPECT_TRUE(device("A1")->is_connected());
    EXPECT_TRUE(device("A2")->is_connected());
    EXPECT_TRUE(device("A0")->logins_given.empty()); // never sent to a server that refused them
    EXPECT_EQ(servers(), (std::vector<std::string>{"SYS1", "SYS2"}));
}

// A device whose server asks for a login that no stored login answers (on a
// connection the device re-opened by itself) makes the pages ask again: the
// stored login was refused, or there was none.
TEST_F(DeviceLogins, ALoginWantedOnAReconnectReachesThePages) {
    add_servers();
    orv::model request = login_request("SYS1", "u", secret);
    ASSERT_EQ(orv::server_login(request, service), orv::login_done);
    orv::generate_devices(service, false);
    take_messages();
    const orv::tesira_login_hooks &hooks = device("A1")->login_hooks;
    ASSERT_TRUE(hooks.login_wanted);
    for (const auto &[refused, line] :
         {std::pair{true, "Tesira server 198.51.100.10 no longer takes its stored login"},
          std::pair{false, "Tesira server 198.51.100.10 asks for a login that no stored login "
                           "answers"}}) {
        tovo_test::log_capture log;
        hooks.login_wanted(refused);
        EXPECT_EQ(take_messages(), std::vector<std::string>{"login_required"});
        EXPECT_TRUE(log.contains(line)) << line;
    }

    // The hooks offer only the login stored for their own server.
    ASSERT_TRUE(hooks.stored_login);
    const auto stored = hooks.stored_login("\r\nSYS1\r");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->user, "u");
    EXPECT_FALSE(hooks.stored_login("SYS2"));
    EXPECT_FALSE(device("B1")->login_hooks.stored_login("\r\nSYS1\r"));
}

// A login typed while its server gives no verdict is held for that server:
// the job waits ("wait", no result) and comes back to look, the server's
// connections offer it, and the first verdict on it ends the job. A login
// taken is stored and makes the retries of the server's offline amplifiers
// due at once; a typed login refused asks the pages once and ends "fail".
TEST_F(DeviceLogins, ATypedLoginWaitsForItsServersVerdict) {
    add_servers();
    const std::string banner = "\r\nSYS1\r";
    struct verdict_case {
        const char *name;
        const char *password;
        bool welcomed;
        const char *status;
        const char *code;
        int login_required;
    };
    const verdict_case cases[] = {
        {"refused", "wrong", false, "fail", "3", 1},
        {"taken", secret, true, "done", "0", 0},
    };
    int id = 40;
    for (const verdict_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both amplifiers of the server ask; it answers no dialogue now.
        orv::generate_devices(service, false);
        device("A1")->no_verdict = true;
        device("A2")->no_verdict = true;
        const orv::tesira_login_hooks hooks = device("A1")->login_hooks;
        take_messages();
        orv::model request = login_request("SYS1", "u", c.password);
        request.id = ++id;
        add_request_row(request.id);
        orv::handle_login(request, service);
        EXPECT_EQ(request.get_string("status"), "wait");
        EXPECT_EQ(request.get_string("requeue"), "true");
        EXPECT_FALSE(request.has("login_result"));
        EXPECT_EQ(request.get_string("password"), "");
        EXPECT_TRUE(take_messages().empty()) << "nobody judged it yet";
        EXPECT_TRUE(service.logins.empty());
        // Offered by every connection to that server, and to no other.
        const auto offered = hooks.typed_login(banner);
        ASSERT_TRUE(offered);
        EXPECT_EQ(offered->password, c.password);
        EXPECT_FALSE(device("B1")->login_hooks.typed_login("SYS2"));

        // Looked at again before any verdict: still waiting.
        request.erase("requeue");
        orv::handle_login(request, service);
        EXPECT_EQ(request.get_string("status"), "wait");

        device("A2")->set_offline();
        device("A2")->last_access_ms = orv::amp::device::monotonic_ms();
        const bool told = hooks.login_verdict(banner, *offered, c.welcomed);
        EXPECT_EQ(told, !c.welcomed);
        EXPECT_FALSE(hooks.typed_login(banner)) << "held only until its verdict";
        request.erase("requeue");
        orv::handle_login(request, service);
        EXPECT_EQ(request.get_string("status"), c.status);
        EXPECT_EQ(request.get_string("login_result"), c.code);
        const std::vector<std::string> messages = take_messages();
        EXPECT_EQ(count(messages, "login_required"), c.login_required);
        EXPECT_EQ(count(messages, "sigupdate"), 1);
        EXPECT_EQ(service.logins.size(), c.welcomed ? 1u : 0u);
        // Its amplifiers are tried at the next round, not at their retry.
        EXPECT_EQ(device("A2")->last_access_ms.load() == 0, c.welcomed);
    }
    const auto stored = device("A1")->login_hooks.stored_login(banner);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->password, secret);
}

// A login typed again before the server judged the first: the first job ends
// "fail" with no verdict (4) and nothing stored, and the server's connections
// offer only the newer one, whose job waits on.
TEST_F(DeviceLogins, ATypedLoginReplacedBeforeItsVerdictEndsWithoutOne) {
    add_servers();
    device("A1")->no_verdict = true;
    device("A2")->no_verdict = true;
    const orv::tesira_login_hooks hooks = device("A1")->login_hooks;
    orv::model first = login_request("SYS1", "u", "first");
    first.id = 71;
    add_request_row(first.id);
    orv::handle_login(first, service);
    ASSERT_EQ(first.get_string("status"), "wait");
    orv::model second = login_request("SYS1", "u", "second");
    second.id = 72;
    add_request_row(second.id);
    orv::handle_login(second, service);
    ASSERT_EQ(second.get_string("status"), "wait");

    first.erase("requeue");
    orv::handle_login(first, service);
    EXPECT_EQ(first.get_string("status"), "fail");
    EXPECT_EQ(first.get_string("login_result"), "4");
    const auto offered = hooks.typed_login("\r\nSYS1\r");
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->password, "second");
    second.erase("requeue");
    orv::handle_login(second, service);
    EXPECT_EQ(second.get_string("status"), "wait");
    EXPECT_TRUE(service.logins.empty());
}

// A login a dialogue had sent when a newer one replaced it is offered no
// more, yet its job ends with the server's verdict on it; that refusal asks
// nobody, since the newer login is offered next.
TEST_F(DeviceLogins, ALoginSentBeforeANewerOneEndsWithItsOwnVerdict) {
    add_servers();
    device("A1")->no_verdict = true;
    device("A2")->no_verdict = true;
    const orv::tesira_login_hooks hooks = device("A1")->login_hooks;
    const std::string banner = "\r\nSYS1\r";
    orv::model first = login_request("SYS1", "u", "first");
    first.id = 81;
    add_request_row(first.id);
    orv::handle_login(first, service);
    ASSERT_EQ(first.get_string("status"), "wait");
    hooks.login_sent(banner, {"u", "first"});
    orv::model second = login_request("SYS1", "u", "second");
    second.id = 82;
    add_request_row(second.id);
    orv::handle_login(second, service);
    ASSERT_EQ(second.get_string("status"), "wait");
    take_messages();

    const auto offered = hooks.typed_login(banner);
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->password, "second");
    EXPECT_FALSE(hooks.login_verdict(banner, {"u", "first"}, false));
    EXPECT_EQ(count(take_messages(), "login_required"), 0);
    first.erase("requeue");
    orv::handle_login(first, service);
    EXPECT_EQ(first.get_string("status"), "fail");
    EXPECT_EQ(first.get_string("login_result"), "3");
    second.erase("requeue");
    orv::handle_login(second, service);
    EXPECT_EQ(second.get_string("status"), "wait");
}

// A login whose request row is deleted is withdrawn: no connection offers
// it, and the next one typed for the server is held alone.
TEST_F(DeviceLogins, ALoginWhoseRequestIsDeletedIsWithdrawn) {
    add_servers();
    device("A1")->no_verdict = true;
    device("A2")->no_verdict = true;
    const orv::tesira_login_hooks hooks = device("A1")->login_hooks;
    orv::model request = login_request("SYS1", "u", "first");
    request.id = 91;
    add_request_row(request.id);
    orv::handle_login(request, service);
    ASSERT_EQ(request.get_string("status"), "wait");
    ASSERT_TRUE(hooks.typed_login("\r\nSYS1\r"));
    service.get_generic_model("requests").erase(std::vector<int>{91});
    EXPECT_FALSE(hooks.typed_login("\r\nSYS1\r"));
    EXPECT_TRUE(service.typed_logins.holdings().empty());
}

} // namespace
