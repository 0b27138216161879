// The REST routes of the real backend over real sockets: exact replies,
// method errors, access checks, and bad input answered without harm.
#include "tests/web/web_test_support.h"

#include <fstream>
#include <thread>

namespace tovo_test {
namespace {

std::string head_of(const std::string &status, std::size_t length,
                    const std::string &type = "application/json") {
    return "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: " + type + "\r\n\r\n";
}

using RestRoutes = web_backend_test;

TEST_F(RestRoutes, FixedRepliesAreExact) {
    struct exact_case {
        std::string method, path, body, status, reply_body;
    };
    const exact_case cases[] = {
        {"GET", "/api/project_status", "", "200 OK", "{\"project_dirty\": \"false\"}"},
        {"GET", "/api/job/register/", "", "400 Bad Request", "only POST allowed"},
        {"PUT", "/api/job/start/", "{}", "400 Bad Request", "only POST allowed"},
        {"POST", "/api/job/start/", "{\"method\":\"x\"}", "400 Bad Request",
         "no id on req! post first to /api/job/register"},
        {"POST", "/api/login_devices", "", "400 Bad Request", "only GET allowed"},
        {"GET", "/api/login_devices", "", "200 OK", "{\n}\n"},
        {"DELETE", "/api/mirel_discovery_settings", "", "400 Bad Request", "invalid method"},
        {"POST", "/api/subscribe/", "{}", "400 Bad Request", "missing attribute \"id\""},
        {"POST", "/api/unsubscribe/", "{\"id\":\"3\"}", "400 Bad Request",
         "missing attribute \"type\""},
        {"POST", "/api/subscribe/", "not json", "400 Bad Request", "body is not a JSON object"},
        {"POST", "/api/subscribe/", "{\"id\":\"3\",\"type\":\"frames\",\"attr\":\"\"}", "200 OK",
         "{}"},
        {"GET", "/api/examples/9", "", "404 Not Found", ""},
        {"GET", "/frames/99", "", "404 Not Found", ""},
        {"GET", "/frames/99/channels", "", "404 Not Found", "Channel not found"},
        {"POST", "/frames/99/channels", "{}", "404 Not Found", "Channel not found"},
        {"PUT", "/frames/99/channels", "{}", "404 Not Found", "Channel not found"},
        {"DELETE", "/frames/99/channels", "", "404 Not Found", "Channel not found"},
        {"PUT", "/frames", "{\"id\":\"1\"}", "500 Internal Server Error", "unhandled http request"},
        {"PUT", "/speakers", "{\"id\":\"1\"}", "500 Internal Server Error",
         "unhandled rest request"},
        {"GET", "/speakers", "", "200 OK", "[]"},
    };
    for (const auto &c : cases) {
        const auto reply = request(c.method, c.path, c.body);
        EXPECT_EQ(reply.raw, head_of(c.status, c.reply_body.size()) + c.reply_body)
            << c.method << " " << c.path;
    }
}

TEST_F(RestRoutes, VersionTextMatchesTheProgram) {
    // The version text is the program's own; only its frame is fixed.
    const auto reply = request("GET", "/api/version/");
    EXPECT_EQ(reply.body.rfind("{\"version_str\": \"", 0), 0u) << reply.body;
}

TEST_F(RestRoutes, RequestLogLinesFollowTheRouteTable) {
    request("GET", "/api/project_status");
    request("GET", "/api/version/");
    request("GET", "/frames?x=1");
    request("GET", "/settings");
    request("GET", "/index.html");
    const std::string log = backend.read_log();
    EXPECT_NE(log.find("GET: /api/project_status\n"), std::string::npos);
    EXPECT_EQ(log.find("GET: /api/version/"), std::string::npos);
    EXPECT_NE(log.find("GET: /frames?x=1\n"), std::string::npos);
    EXPECT_EQ(log.find("GET: /settings"), std::string::npos);
    EXPECT_NE(log.find("GET: /index.html\n"), std::string::npos);
}

// A request target, or its query, may hold a URL with a password: the log
// never shows it. civetweb refuses an absolute target with user information
// itself, and logs nothing of it.
TEST_F(RestRoutes, LoggedTargetsShowNoPassword) {
    const std::string host = "Host: 127.0.0.1:8080\r\n";
    const struct {
        std::string request_line;
        int status;
    } cases[] = {
        {"GET http://admin:s3cret@evil.example/api/version/ HTTP/1.1", 400},
        {"GET http://admin:s3cret@127.0.0.1:8080/api/version/ HTTP/1.1", 400},
        {"GET http:admin:s3cret@evil.example/ HTTP/1.1", 400},
        {"GET /frames?next=http:admin:s3cret@example.org/ HTTP/1.1", 200},
    };
    for (const auto &c : cases) {
        const auto reply = send_raw(c.request_line + "\r\n" + host + "\r\n", 5s);
        ASSERT_TRUE(reply) << c.request_line << ": no answer";
        EXPECT_EQ(reply->status, c.status) << c.request_line;
    }
    // The lines of refused targets and refused bodies hide them as well,
    // percent-encoded or not, as civetweb decoded them or as they came.
    const auto refused_target =
        send_raw("GET http://admin%3As%33cret@evil.example/x HTTP/1.1\r\n" + host + "\r\n", 5s);
    ASSERT_TRUE(refused_target) << "no answer to a foreign target";
    EXPECT_EQ(refused_target->status, 400);
    raw_connection refused_body;
    refused_body.send("POST /frames/http:%2F%2Fadmin:s%33cret@host%2F HTTP/1.1\r\n" + host +
                      "Content-Length: 4194305\r\n\r\n");
    refused_body.finish_sending();
    const auto too_large = refused_body.reply(10s);
    ASSERT_TRUE(too_large) << "no answer to a body too large";
    EXPECT_EQ(too_large->status, 413);

    const std::string log = backend.read_log();
    for (const char *secret : {"s3cret", "s%33cret"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is logged:\n" << log;
    EXPECT_NE(log.find("GET: /frames?next=http:***@example.org/\n"), std::string::npos);
    EXPECT_NE(log.find("Refusing request target: GET http://***@evil.example/x\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Request body refused (413 request body too large): POST "
                       "/frames/http://***@host/, 4194305 bytes announced\n"),
              std::string::npos)
        << log;
}

TEST_F(RestRoutes, StaticFilesAndUnknownNamesFallThroughToTheWebServer) {
    const auto index = request("GET", "/index.html");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("<html"), std::string::npos);
    // Without the final "/" the job route does not match; "api" names no table.
    EXPECT_EQ(request("POST", "/api/job/register", "{}").status, 404);
    EXPECT_EQ(request("GET", "/model%20speakers").status, 404);
    // The front end's start-up probe sends no Host header.
    const auto probe = send_raw("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(probe);
    EXPECT_NE(probe->raw.find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(RestRoutes, ExampleIsRewrittenByTheXmlWriter) {
    const auto reply = request("GET", "/api/examples/001");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.headers.size(), 2u);
    EXPECT_EQ(reply.headers.at("Content-Type"), "application/xml");
    EXPECT_EQ(reply.body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", 0), 0u)
        << reply.body;
    EXPECT_EQ(reply.body.find("\n "), std::string::npos) << "no indentation expected";
}

TEST_F(RestRoutes, ExampleIsReadWithoutItsIndentation) {
    std::ofstream(backend.folder() + "/examples/example7.xml")
        << "<?xml version=\"1.0\"?>\n<root>\n  <item>\n    <name>  a   b </name>\n"
           "    <empty>   </empty>\n  </item>\n</root>\n";
    const auto reply = request("GET", "/api/examples/7");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                          "<root><item><name>a b</name><empty/></item></root>");
}

TEST_F(RestRoutes, TesiraExportAnswersXml) {
    const auto reply = request("GET", "/api/export/tesira/");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.at("Content-Type"), "application/xml");
    EXPECT_NE(reply.body.find("<System"), std::string::npos) << reply.body;
}

TEST_F(RestRoutes, ForeignHostOrOriginIsRefused) {
    struct access_case {
        std::string method;
        std::vector<std::string> headers;
        int status;
    };
    const access_case cases[] = {
        {"GET", {}, 200},
        {"GET", {"Origin: http://evil.example"}, 200}, // reads are not state changes
        {"POST", {"Origin: http://evil.example"}, 403},
        {"PUT", {"Origin: http://evil.example"}, 403},
        {"DELETE", {"Origin: null"}, 403},
        {"POST", {"Origin: http://localhost:8080"}, 200},
        {"POST", {"Origin: http://127.0.0.1:8080"}, 200},
    };
    for (const auto &c : cases) {
        const auto reply =
            request(c.method, "/api/subscribe/", "{\"id\":\"1\",\"type\":\"frames\"}", c.headers);
        EXPECT_EQ(reply.status, c.status)
            << c.method << " " << (c.headers.empty() ? "" : c.headers[0]);
    }
    const auto foreign_host =
        send_raw("GET /api/version/ HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n");
    ASSERT_TRUE(foreign_host);
    EXPECT_EQ(foreign_host->status, 403);
    const auto localhost = send_raw("GET /api/version/ HTTP/1.1\r\nHost: localhost:8080\r\n\r\n");
    ASSERT_TRUE(localhost);
    EXPECT_EQ(localhost->status, 200);
}

TEST_F(RestRoutes, BadInputIsRefusedAndTheBackendKeepsServing) {
    const auto frame = request("POST", "/frames", "{}");
    ASSERT_EQ(frame.status, 200);
    const std::string frame_path = "/frames/" + parse_json(frame.body).get<std::string>("id");
    struct bad_case {
        std::string method, path, body;
        int status;
    };
    const bad_case cases[] = {
        {"POST", "/frames", std::string(200000, '['), 400},
        {"POST", "/frames", "[1]", 400},
        {"POST", "/frames", "{\"a.b\":\"1\"}", 400},
        {"POST", "/frames", "{\"a b\":\"1\"}", 400},
        {"POST", "/frames", "{\"name\":\"a\\u0000b\"}", 400},
        {"POST", "/channels", "{\"frame_type\":\"mirel\",\"gain\":\"abc\"}", 400},
        {"PUT", frame_path, "{\"id\":\"abc\"}", 400},
        {"PUT", frame_path, "{\"id\":\"999\"}", 400},
        {"POST", "/speakers", "{\"id\":\"5\"}", 200},
        {"POST", "/speakers", "{\"id\":\"5\"}", 409},
        {"GET", "/frames/99999999999", "", 400},
        {"POST", "/requests", "{\"status\":\"wait\"}", 400},
        {"POST", "/api/job/register/", "{\"id\":\"-5\"}", 400},
    };
    for (const auto &c : cases) {
        const auto reply = request(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status)
            << c.method << " " << c.path << " " << c.body.substr(0, 40);
        EXPECT_EQ(request("GET", "/api/version/").status, 200)
            << "stopped serving after " << c.path;
    }
    // A path that makes a backtracking matcher take hours is answered at once.
    std::string hostile = "/a";
    for (int i = 0; i < 40; ++i)
        hostile += "/x";
    const auto reply = send_raw("GET " + hostile + "%0A HTTP/1.1\r\n\r\n", 5s);
    ASSERT_TRUE(reply) << "no answer to a path with a line feed";
    EXPECT_TRUE(backend.running());
}

TEST_F(RestRoutes, OddRequestTargetsGetClientErrors) {
    const auto frame = request("POST", "/frames", "{}");
    ASSERT_EQ(frame.status, 200);
    const std::string frame_id = parse_json(frame.body).get<std::string>("id");
    struct target_case {
        std::string request_line;
        std::string headers;
        int status;
        std::string body = "";
    };
    const std::string host = "Host: 127.0.0.1:8080\r\n";
    const target_case cases[] = {
        // Targets that are no path of this server.
        {"OPTIONS * HTTP/1.1", host, 400},
        {"GET * HTTP/1.1", "", 400},
        {"GET http://evil.example:8080/api/version/ HTTP/1.1", host, 400},
        {"GET http://127.0.0.1:9999/api/version/ HTTP/1.1", host, 400},
        {"GET http://127.0.0.1/api/version/ HTTP/1.1", host, 400},
        {"GET https://127.0.0.1:8080/api/version/ HTTP/1.1", host, 400},
        {"GET ws://127.0.0.1:8080/api/version/ HTTP/1.1", host, 400},
        {"GET http://127.0.0.1:8080 HTTP/1.1", host, 400},
        // civetweb's own refusals stay the only answer.
        {"BREW * HTTP/1.1", host, 400},
        {"GET http://127.0.0.1:9999/x HTTP/1.1", host + "Content-Length: abc\r\n", 411},
        // An absolute target that names this server is served as its path,
        // and the Host header is still checked.
        {"GET http://127.0.0.1:8080/api/version/ HTTP/1.1", host, 200},
        {"GET HTTP://LOCALHOST:8080/api/version/ HTTP/1.1", "", 200},
        {"GET http://localhost:8080/frames/" + frame_id + " HTTP/1.1", host, 200},
        {"GET http://127.0.0.1:8080/api/version/ HTTP/1.1", "Host: evil.example\r\n", 403},
        // Paths whose row cannot exist.
        {"PUT /frames/0 HTTP/1.1", host, 404, "{}"},
        {"DELETE /frames/0 HTTP/1.1", host, 404},
        {"PUT /frames/-1 HTTP/1.1", host, 404, "{}"},
        {"DELETE /frames/-1 HTTP/1.1", host, 404},
        {"PUT /requests/abc HTTP/1.1", host, 404, "{}"},
        {"DELETE /requests/abc HTTP/1.1", host, 404},
        {"PUT /frames/%00 HTTP/1.1", host, 404, "{}"},
        {"DELETE /frames/%00 HTTP/1.1", host, 404},
        {"DELETE /frames/ HTTP/1.1", host, 404},
        {"DELETE /channels/x HTTP/1.1", host, 404},
        {"PUT /speakers/abc HTTP/1.1", host, 404, "{}"},
        {"DELETE /speakers/0 HTTP/1.1", host, 404},
    };
    for (const auto &c : cases) {
        std::string text = c.request_line + "\r\n" + c.headers;
        if (!c.body.empty())
            text += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
        const auto reply = send_raw(text + "\r\n" + c.body, 5s);
        ASSERT_TRUE(reply) << c.request_line << ": no answer";
        EXPECT_EQ(reply->status, c.status) << c.request_line << "\n" << reply->raw;
        EXPECT_EQ(reply->raw.find("HTTP/1.", 1), std::string::npos)
            << c.request_line << ": answered twice\n"
            << reply->raw;
    }
    EXPECT_EQ(request("GET", "/frames/" + frame_id).status, 200) << "a refused target changed rows";
}

TEST_F(RestRoutes, BodiesAroundTheReadSizeArriveWhole) {
    for (const std::size_t size : {1023u, 1024u, 1025u, 5000u}) {
        const std::string prefix = "{\"type\":\"frames\",\"id\":\"7\",\"attr\":\"";
        std::string body = prefix + std::string(size - prefix.size() - 2, 'n') + "\"}";
        ASSERT_EQ(body.size(), size);
        const auto reply = request("POST", "/api/subscribe/", body);
        EXPECT_EQ(reply.status, 200) << size;
    }
    // The log keeps 2 KiB of the attribute, and its whole length.
    EXPECT_NE(backend.read_log().find("SUBSCRIBED AT: frames id: 7 attr: " +
                                      std::string(2048, 'n') + "... (4964 bytes) COUNT: 1"),
              std::string::npos);
}

TEST_F(RestRoutes, SubscriptionCountsAreLogged) {
    const std::string body = "{\"id\":\"3\",\"type\":\"frames\",\"attr\":\"name\"}";
    request("POST", "/api/subscribe/", body);
    request("POST", "/api/subscribe/", body);
    request("POST", "/api/unsubscribe/", body);
    request("POST", "/api/unsubscribe/", body);
    request("POST", "/api/unsubscribe/", body);
    const std::string log = backend.read_log();
    EXPECT_NE(log.find("SUBSCRIBED AT: frames id: 3 attr: name COUNT: 2"), std::string::npos);
    EXPECT_NE(log.find("UNSUBSCRIBED AT: frames id: 3 attr: name COUNT: 1"), std::string::npos);
    const auto zero = log.find("UNSUBSCRIBED AT: frames id: 3 attr: name COUNT: 0");
    ASSERT_NE(zero, std::string::npos);
    EXPECT_NE(log.find("UNSUBSCRIBED AT: frames id: 3 attr: name COUNT: 0", zero + 1),
              std::string::npos)
        << "the count stays at 0";
}

TEST_F(RestRoutes, DiscoverySettingsAnswerTheStoredInterfaces) {
    const auto get = request("GET", "/api/mirel_discovery_settings");
    ASSERT_EQ(get.status, 200) << get.raw;
    const auto tree = parse_json(get.body);
    EXPECT_TRUE(tree.get_child_optional("selected_ip")) << get.body;
    const auto post =
        request("POST", "/api/mirel_discovery_settings", "{\"selected_ip\":\"198.51.100.1\"}");
    ASSERT_EQ(post.status, 200) << post.raw;
    EXPECT_EQ(parse_json(post.body).get<std::string>("selected_ip"), "198.51.100.1") << post.body;
    EXPECT_EQ(request("POST", "/api/mirel_discovery_settings", "{}").status, 400);
}

} // namespace
} // namespace tovo_test
