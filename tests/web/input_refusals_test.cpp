// What the real backend refuses at its door: bodies that are not one flat
// JSON object of texts a configuration file can hold, ids that would break
// the numbering, repeated Host or Origin headers, bodies of ambiguous
// length, and changes that arrive before the working copy has loaded.
#include "tests/web/large_project.h"
#include "tests/web/web_test_support.h"

#include <fstream>
#include <set>
#include <sstream>

namespace tovo_test {
namespace {

using InputRefusals = web_backend_test;

// Every table a bad body could have reached, as one text to compare. The
// monitor thread queues and finishes a monitoring sync every second on its
// own, so those rows come and go whatever the test does: they are left out.
std::string all_rows() {
    std::string rows;
    for (const char *path : {"/frames", "/channels", "/speakers", "/settings"})
        rows += request("GET", path).body;
    for (const auto &row : parse_rows(request("GET", "/requests").body)) {
        if (attribute(row, "direction") == "get_monitor")
            continue;
        std::ostringstream text;
        boost::property_tree::write_json(text, row, false);
        rows += text.str();
    }
    return rows;
}

TEST_F(InputRefusals, BodiesThatAreNotAFlatObjectOfXmlTextAreRefusedEverywhere) {
    const auto frame = request("POST", "/frames", "{\"name\":\"f\"}");
    ASSERT_EQ(frame.status, 200) << frame.raw;
    const std::string frame_id = parse_json(frame.body).get<std::string>("id");
    const auto speaker = request("POST", "/speakers", "{\"name\":\"s\"}");
    ASSERT_EQ(speaker.status, 200) << speaker.raw;
    const std::string speaker_id = parse_json(speaker.body).get<std::string>("id");
    const auto job = request("POST", "/api/job/register/", "{}");
    ASSERT_EQ(job.status, 200) << job.raw;
    const std::string rows_before = all_rows();
    const char utf16[] = "\xff\xfe{\0\"\0m\0\"\0:\0\"\0x\0\"\0}\0";
    const std::string utf16_object(utf16, sizeof utf16 - 1);

    const std::pair<std::string, std::string> routes[] = {
        {"POST", "/frames"},
        {"POST", "/channels"},
        {"POST", "/speakers"},
        {"POST", "/requests"},
        {"POST", "/requests/" + parse_json(job.body).get<std::string>("id")},
        {"POST", "/api/job/register/"},
        {"POST", "/api/job/start/"},
        {"POST", "/api/mirel_discovery_settings"},
        {"POST", "/api/subscribe/"},
        {"PUT", "/frames/" + frame_id},
        {"PUT", "/speakers/" + speaker_id},
    };
    const std::string bodies[] = {
        "{",
        "null",
        "[1,2",
        "[{\"method\":\"x\"}]",
        "\"text\"",
        utf16_object,                           // UTF-16
        "{\"method\":\"x\",\"name\":\"\xc3\"}", // not UTF-8
        "{\"method\":\"x\",\"a\":{\"b\":\"c\"}}",
        "{\"method\":\"x\",\"a\":[1]}",
        "{\"method\":\"x\",\"name\":\"\\u001b[31m\"}",
        "{\"method\":\"x\",\"name\":\"\\u0001\"}",
        "{\"method\":\"x\",\"name\":\"\\ufffe\"}",
        "{\"method\":\"x\",\"name\":\"\\ud800\"}",
        "{\"method\":\"x\",\"a.b\":\"1\"}",
        "{\"method\":\"x\",\"\":\"1\"}",
        "{\"method\":\"x\",\"a\":" + std::string(70, '[') + std::string(70, ']') + "}",
    };
    for (const auto &[method, path] : routes)
        for (const auto &body : bodies) {
            const auto reply = request(method, path, body);
            EXPECT_EQ(reply.status, 400) << method << " " << path << " " << body << "\n"
                                         << reply.raw;
        }
    EXPECT_EQ(all_rows(), rows_before);
}

TEST_F(InputRefusals, IdsFromOutsideNeverBreakTheNumbering) {
    // The backend numbers requests itself, whatever id a caller sends.
    const auto posted =
        request("POST", "/requests", "{\"id\":\"2147483647\",\"method\":\"no_such_method\"}");
    ASSERT_EQ(posted.status, 200) << posted.raw;
    EXPECT_NE(parse_json(posted.body).get<std::string>("id"), "2147483647");
    const auto registered = request("POST", "/api/job/register/", "{\"id\":\"2147483646\"}");
    ASSERT_EQ(registered.status, 200) << registered.raw;
    EXPECT_NE(parse_json(registered.body).get<std::string>("id"), "2147483646");
    // A job starts only under the id its registration gave.
    EXPECT_EQ(request("POST", "/api/job/start/", "{\"id\":\"2147483647\",\"method\":\"x\"}").status,
              400);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(request("POST", "/api/job/register/", "{}").status, 200);
        EXPECT_EQ(request("POST", "/requests", "{\"method\":\"no_such_method\"}").status, 200);
    }

    // Other tables keep the caller's id; the highest one leaves them numberable.
    for (const char *table : {"/frames", "/speakers", "/channels"}) {
        const auto top = request("POST", table, "{\"id\":\"2147483647\",\"channels\":\"9\"}");
        ASSERT_EQ(top.status, 200) << table << top.raw;
        EXPECT_EQ(parse_json(top.body).get<std::string>("id"), "2147483647");
        std::set<std::string> ids{"2147483647"};
        for (int i = 0; i < 3; ++i) {
            const auto next = request("POST", table, "{}");
            ASSERT_EQ(next.status, 200) << table << next.raw;
            EXPECT_TRUE(ids.insert(parse_json(next.body).get<std::string>("id")).second)
                << table << " gave an id twice";
        }
        EXPECT_EQ(request("POST", table, "{\"id\":\"2147483647\",\"channels\":\"9\"}").status, 409)
            << table;
        EXPECT_EQ(request("POST", table, "{\"id\":\"2147483648\"}").status, 400) << table;
    }
}

struct body_route {
    std::string method, path;
    bool carries_import; // a `requests` row or a job
};

// Every route that reads a body, with ids that exist.
std::vector<body_route> routes_with_bodies() {
    const auto id_of = [](const http_reply &reply) {
        return parse_json(reply.body).get<std::string>("id");
    };
    const std::string frame = id_of(request("POST", "/frames", "{\"name\":\"f\"}"));
    const std::string channel = parse_json(request("GET", "/frames/" + frame).body)
                                    .get<std::string>("channels")
                                    .substr(0, 1);
    const std::string speaker = id_of(request("POST", "/speakers", "{\"name\":\"s\"}"));
    const std::string job = id_of(request("POST", "/api/job/register/", "{}"));
    return {
        {"POST", "/frames", false},
        {"POST", "/channels", false},
        {"POST", "/speakers", false},
        {"POST", "/settings", false},
        {"POST", "/impedances", false},
        {"POST", "/requests", true},
        {"POST", "/requests/" + job, true},
        {"POST", "/frames/" + frame + "/channels", false},
        {"POST", "/api/job/register/", true},
        {"POST", "/api/job/start/", true},
        {"POST", "/api/mirel_discovery_settings", false},
        {"POST", "/api/subscribe/", false},
        {"POST", "/api/unsubscribe/", false},
        {"PUT", "/frames/" + frame, false},
        {"PUT", "/channels/" + channel, false},
        {"PUT", "/frames/" + frame + "/channels/" + channel, false},
        {"PUT", "/settings/1", false},
        {"PUT", "/speakers/" + speaker, false},
        {"PUT", "/requests/" + job, true},
    };
}

// The rows of the project tables, as one text to compare.
std::string project_rows() {
    std::string rows;
    for (const char *path : {"/frames", "/channels", "/speakers", "/settings", "/impedances"})
        rows += request("GET", path).body;
    return rows;
}

// As the README's API notes say.
constexpr std::size_t body_limit = 4u << 20;
constexpr std::size_t import_body_limit = 64u << 20;

TEST_F(InputRefusals, BodiesOverTheirRoutesLimitAreRefusedWithNothingStored) {
    const auto routes = routes_with_bodies();
    const std::string rows_before = project_rows();
    for (const auto &[method, path, carries_import] : routes) {
        if (carries_import) {
            // Refused from its Content-Length, before any of it is read.
            raw_connection connection;
            connection.send(method + " " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: " +
                            std::to_string(import_body_limit + 1) + "\r\n\r\n");
            const auto reply = connection.reply(10s);
            ASSERT_TRUE(reply) << method << " " << path;
            EXPECT_EQ(reply->status, 413) << method << " " << path << "\n" << reply->raw;
        } else {
            for (const std::size_t size : {body_limit + 1, std::size_t{5} << 20}) {
                const auto reply = request(method, path, row_of_size(size));
                EXPECT_EQ(reply.status, 413) << method << " " << path << " " << size << "\n"
                                             << reply.raw.substr(0, 300);
            }
        }
    }
    // Without a Content-Length the body is counted as it arrives.
    const std::string chunk = row_of_size(body_limit + 1);
    std::ostringstream chunked;
    chunked << "POST /speakers HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
               "Transfer-Encoding: chunked\r\n\r\n"
            << std::hex << chunk.size() << "\r\n"
            << chunk << "\r\n0\r\n\r\n";
    const auto reply = send_raw(chunked.str(), 30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413) << reply->raw.substr(0, 300);
    // Monitoring's own requests come and go: of `requests`, only the refused ones count.
    EXPECT_TRUE(project_rows() == rows_before) << "a refused body was stored";
    EXPECT_EQ(request("GET", "/requests").body.find("no_such_method"), std::string::npos);

    // A body of exactly the limit is taken, and an import larger than it.
    const auto taken = request("POST", "/speakers", row_of_size(body_limit));
    EXPECT_EQ(taken.status, 200) << taken.raw.substr(0, 300);
    const auto import = request("POST", "/requests", row_of_size(std::size_t{5} << 20));
    EXPECT_EQ(import.status, 200) << import.raw.substr(0, 300);
}

TEST_F(InputRefusals, AProjectAsLargeAsTheBackendSavesIsImportedFromThePage) {
    constexpr int amplifiers = 1500;
    const std::string project = large_project(amplifiers);
    ASSERT_GT(project.size(), body_limit * 4)
        << "the project is smaller than the case it stands for";

    // As the page imports: a registered job, started with the project, its
    // status followed on the page's websocket.
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    const auto registered = request("POST", "/api/job/register/", "{}");
    ASSERT_EQ(registered.status, 200) << registered.raw;
    const std::string id = parse_json(registered.body).get<std::string>("id");
    // Tens of megabytes take a while to parse and answer under the sanitizers.
    constexpr auto large_reply_time = 120s;
    const auto started = request("POST", "/api/job/start/",
                                 "{\"id\":\"" + id + "\",\"method\":\"import_config\",\"data\":" +
                                     json_string(project) + "}",
                                 {}, large_reply_time);
    ASSERT_EQ(started.status, 200) << started.raw.substr(0, 300);

    std::string status;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (status != "done" && status != "fail" && std::chrono::steady_clock::now() < deadline) {
        const auto event = page.wait_for("application/json", 10s, true);
        if (!event && page.closed())
            break;
        if (!event)
            continue;
        const auto tree = parse_json(event->substr(16));
        for (const auto &[key, e] : tree.get_child("events"))
            if (e.get<std::string>("path.id", "") == id)
                status = e.get<std::string>("obj.status", "");
    }
    ASSERT_FALSE(page.closed()) << "the page was dropped";
    ASSERT_EQ(status, "done") << "the page never heard that its import ended";
    EXPECT_EQ(parse_rows(request("GET", "/frames", "", {}, large_reply_time).body).size(),
              std::size_t{amplifiers});
    EXPECT_EQ(parse_rows(request("GET", "/channels", "", {}, large_reply_time).body).size(),
              std::size_t{4 * amplifiers});
}

TEST_F(InputRefusals, OneBodyOverFourMebibytesIsReadAtATime) {
    // Two large bodies arrive together, each sent only in part: one is read,
    // the other refused at once. What each sends keeps it ahead of the pace
    // bodies must keep (1 MiB/s after the first second) for several seconds.
    const std::string head = "POST /requests HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: " +
                             std::to_string(std::size_t{16} << 20) + "\r\n\r\n";
    raw_connection first, second;
    ASSERT_TRUE(first.send(head + std::string(std::size_t{8} << 20, ' ')));
    ASSERT_TRUE(second.send(head + std::string(std::size_t{8} << 20, ' ')));
    std::optional<http_reply> refused;
    raw_connection *read = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        if ((refused = first.reply(20ms)))
            read = &second;
        else if ((refused = second.reply(20ms)))
            read = &first;
    }
    ASSERT_TRUE(refused) << "neither large body was refused";
    EXPECT_EQ(refused->status, 503) << refused->raw;
    EXPECT_FALSE(read->reply(200ms)) << "the body being read was answered before it arrived";

    // Small bodies go on meanwhile.
    EXPECT_EQ(request("POST", "/speakers", "{}").status, 200);

    // Once the body being read has gone, the next large one is read.
    read->close_now();
    int status = 0;
    const auto retry_by = std::chrono::steady_clock::now() + 20s;
    while (status != 200 && std::chrono::steady_clock::now() < retry_by) {
        status = request("POST", "/requests", row_of_size(std::size_t{5} << 20)).status;
        if (status != 200)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 200);
}

TEST_F(InputRefusals, RepeatedHostOrOriginIsRefused) {
    const std::string body = "{\"name\":\"twice\"}";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string requests[] = {
        "GET /api/version/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nHost: evil.example\r\n\r\n",
        "GET /api/version/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nhost: 127.0.0.1:8080\r\n\r\n",
        "POST /speakers HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n"
        "Origin: http://evil.example\r\n" +
            length + "\r\n" + body,
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Origin: http://127.0.0.1:8080\r\nOrigin: http://evil.example\r\n\r\n",
    };
    for (const auto &text : requests) {
        const auto reply = send_raw(text);
        ASSERT_TRUE(reply) << text;
        EXPECT_EQ(reply->status, 403) << text;
    }
    EXPECT_EQ(request("GET", "/speakers").body, "[]");
}

// A body whose length the request tells in two ways: which one a reader
// believes decides where the body ends, so none is taken.
TEST_F(InputRefusals, AmbiguousBodyLengthsAreRefusedWithNothingStored) {
    const std::string row = "{\"name\":\"refused\"}";
    const std::string length = std::to_string(row.size());
    const std::string longer = std::to_string(row.size() + 50);
    const std::string padded = row + std::string(50, ' ');
    std::ostringstream chunk_size;
    chunk_size << std::hex << row.size();
    const std::string chunked = chunk_size.str() + "\r\n" + row + "\r\n0\r\n\r\n";
    const struct {
        const char *what;
        std::string headers;
        std::string body;
    } cases[] = {
        {"two different lengths", "Content-Length: " + length + "\r\nContent-Length: " + longer,
         padded},
        {"a list of different lengths", "Content-Length: " + length + ", " + longer, padded},
        {"a length and chunks", "Content-Length: " + length + "\r\nTransfer-Encoding: chunked",
         chunked},
        {"chunks and a length", "Transfer-Encoding: chunked\r\nContent-Length: " + length, chunked},
        {"chunks named twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", chunked},
        {"a length with more after it", "Content-Length: " + length + "x", row},
        {"a length with a sign", "Content-Length: +" + length, row},
    };
    for (const auto &c : cases) {
        const auto reply = send_raw("POST /speakers HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" +
                                    c.headers + "\r\n\r\n" + c.body);
        ASSERT_TRUE(reply) << c.what << ": no answer";
        EXPECT_EQ(reply->status, 400) << c.what << ": " << reply->raw;
    }
    EXPECT_EQ(request("GET", "/speakers").body, "[]") << "a body of ambiguous length was stored";

    // The same length told twice is no doubt.
    const std::string taken = "{\"name\":\"taken\"}";
    const std::string taken_length = "Content-Length: " + std::to_string(taken.size()) + "\r\n";
    const auto reply = send_raw("POST /speakers HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" +
                                taken_length + taken_length + "\r\n" + taken);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->raw;
}

// A project large enough that loading it takes a while.
void write_large_configuration(const std::string &path) {
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration><settings><setting><id>1</"
           "id></setting></settings><speakers>";
    for (int id = 1; id <= 100000; ++id)
        out << "<speaker><id>" << id << "</id><name>loaded " << id << "</name></speaker>";
    out << "</speakers></configuration>";
}

TEST(InputRefusalsAtStart, ChangesBeforeTheLoadAreRefusedNotLost) {
    backend_process backend;
    write_large_configuration(backend.folder() + "/configuration_tovo.xml");
    backend.start();
    std::vector<std::string> answered; // ids of posts answered 200
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool loaded = false;
    while (!loaded && std::chrono::steady_clock::now() < deadline) {
        const auto reply = request("POST", "/frames", "{\"name\":\"early\",\"channels\":\"9\"}");
        if (reply.status == 503) {
            EXPECT_EQ(reply.body, "loading");
            ++refused;
        } else if (reply.status == 200) {
            answered.push_back(parse_json(reply.body).get<std::string>("id"));
            loaded =
                request("GET", "/requests").body.find("load_working_copy") == std::string::npos;
        } else {
            std::this_thread::sleep_for(5ms); // not listening yet
        }
    }
    ASSERT_TRUE(loaded) << backend.read_log();
    EXPECT_GT(refused, 0) << "no change arrived while the project was loading";
    EXPECT_EQ(request("GET", "/speakers/100000").status, 200);
    const auto frames = parse_rows(request("GET", "/frames").body);
    std::set<std::string> stored;
    for (const auto &row : frames)
        stored.insert(attribute(row, "id"));
    for (const auto &id : answered)
        EXPECT_TRUE(stored.count(id)) << "frame " << id << " was answered 200 and then lost";
}

} // namespace
} // namespace tovo_test
