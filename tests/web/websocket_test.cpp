// The websocket channel of the real backend: announcements, the exact events
// message for subscribed rows, request status events, dead pages, refused
// origins, and "shutting_down" at stop.
#include "tests/web/web_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

namespace tovo_test {
namespace {

using Websocket = web_backend_test;

TEST_F(Websocket, EveryPageHearsOfEveryNewPage) {
    websocket_client first;
    ASSERT_TRUE(first.connected()) << first.handshake_reply();
    EXPECT_EQ(first.next_text(), "new front end connected");
    websocket_client second("/");
    ASSERT_TRUE(second.connected()) << second.handshake_reply();
    EXPECT_EQ(second.next_text(), "new front end connected");
    EXPECT_EQ(first.next_text(), "new front end connected");
}

TEST_F(Websocket, SubscribedRowChangeSendsTheExactEventsMessage) {
    const auto frame = parse_json(request("POST", "/frames", "{\"channels\":\"1\"}").body);
    const std::string id = frame.get<std::string>("id");
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    ASSERT_EQ(
        request("POST", "/api/subscribe/", "{\"type\":\"frames\",\"id\":\"" + id + "\"}").status,
        200);

    ASSERT_EQ(
        request("PUT", "/frames/" + id, "{\"id\":\"" + id + "\",\"name\":\"a/b\\\"c\"}").status,
        200);
    // Every change is announced, also when the project was changed already.
    EXPECT_EQ(page.next_text(), "project_dirty");
    EXPECT_EQ(page.next_text(),
              "application/json{\"events\":[{\"path\":{\"type\":\"frames\",\"id\":\"" + id +
                  "\"},\"obj\":{\"id\":\"" + id + "\",\"name\":\"a\\/b\\\"c\"}}]}\n");

    // Row and attribute subscription on one row: the row event first.
    request("POST", "/api/subscribe/",
            "{\"type\":\"frames\",\"id\":\"" + id + "\",\"attr\":\"name\"}");
    request("PUT", "/frames/" + id, "{\"id\":\"" + id + "\",\"name\":\"n\"}");
    const auto both = page.wait_for("application/json", 10s, true);
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, "application/json{\"events\":[{\"path\":{\"type\":\"frames\",\"id\":\"" + id +
                         "\"},\"obj\":{\"id\":\"" + id +
                         "\",\"name\":\"n\"}},{\"path\":{\"type\":\"frames\",\"id\":\"" + id +
                         "\",\"attr\":\"name\"},\"obj\":{\"name\":\"n\",\"id\":\"" + id +
                         "\"}}]}\n");
    // A PUT that changes nothing sends nothing; "sigupdate" never follows a page's own PUT.
    request("PUT", "/frames/" + id, "{\"id\":\"" + id + "\",\"name\":\"n\"}");
    request("POST", "/api/subscribe/",
            "{\"type\":\"nothing\",\"id\":\"1\"}"); // a marker that sends nothing
    const auto more = page.next_text(1s);
    EXPECT_FALSE(more) << *more;
}

TEST_F(Websocket, RegisteredJobReportsItsStatus) {
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    const auto registered = request("POST", "/api/job/register/", "{}");
    ASSERT_EQ(registered.status, 200) << registered.raw;
    const std::string id = parse_json(registered.body).get<std::string>("id");
    const auto started =
        request("POST", "/api/job/start/",
                "{\"id\":\"" + id +
                    "\",\"method\":\"export_config\",\"mode\":\"save_as\","
                    "\"filename\":\"job.xml\",\"project\":\"p\",\"overwrite\":\"true\"}");
    ASSERT_EQ(started.status, 200) << started.raw;
    EXPECT_EQ(parse_json(started.body).get<std::string>("status"), "wait");
    const auto event = page.wait_for("application/json", 15s, true);
    ASSERT_TRUE(event);
    const auto tree = parse_json(event->substr(16));
    const auto &first = tree.get_child("events").front().second;
    EXPECT_EQ(first.get<std::string>("path.type"), "requests");
    EXPECT_EQ(first.get<std::string>("path.id"), id);
    EXPECT_EQ(first.get<std::string>("path.attr"), "status");
    EXPECT_EQ(first.get<std::string>("obj.method"), "export_config");
    EXPECT_EQ(first.get<std::string>("obj.filename"), "job.xml");
    EXPECT_EQ(first.get<std::string>("obj.status"), "done");
}

TEST_F(Websocket, ForeignOriginIsRefused) {
    websocket_client foreign("/ws", "http://evil.example");
    EXPECT_FALSE(foreign.connected());
    EXPECT_NE(foreign.handshake_reply().find(" 403 "), std::string::npos)
        << foreign.handshake_reply();
    websocket_client own("/ws", "http://127.0.0.1:8080");
    EXPECT_TRUE(own.connected());
}

TEST_F(Websocket, APageThatKeepsUpHearsOfEveryChange) {
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    // The page reads each word before the next change (one that had not
    // would find one word for both).
    for (int change = 0; change < 3; ++change) {
        ASSERT_EQ(request("POST", "/speakers", "{}").status, 200) << change;
        EXPECT_EQ(page.next_text(), "project_dirty") << change;
    }
    const auto more = page.next_text(1s);
    EXPECT_FALSE(more) << *more;
}

TEST_F(Websocket, ADeadPageEndsItsHandlerAndOthersGoOn) {
    auto gone = std::make_unique<websocket_client>();
    ASSERT_TRUE(gone->wait_for("new front end connected"));
    gone.reset();
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    // Broadcasts that the dead page cannot take.
    for (int i = 0; i < 3; ++i)
        request("POST", "/speakers", "{}");
    EXPECT_TRUE(page.wait_for("project_dirty"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t quits = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string log = backend.read_log();
        quits = 0;
        for (auto at = log.find("|> Quit signal received, exiting websocket handling");
             at != std::string::npos;
             at = log.find("|> Quit signal received, exiting websocket handling", at + 1))
            ++quits;
        if (quits >= 1)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(quits, 1u);
}

std::string lines_with(const std::string &log, const std::string &text) {
    std::istringstream in(log);
    std::string found;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos)
            found += line.substr(0, 200) + "\n";
    return found;
}

TEST_F(Websocket, APageThatStopsReadingSlowsNoOtherAndIsDropped) {
    const auto frame = parse_json(request("POST", "/frames", "{\"channels\":\"1\"}").body);
    const std::string id = frame.get<std::string>("id");
    websocket_client reader;
    ASSERT_TRUE(reader.wait_for("new front end connected"));
    websocket_client stalled; // never read from here on
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(reader.wait_for("new front end connected"));
    ASSERT_EQ(
        request("POST", "/api/subscribe/", "{\"type\":\"frames\",\"id\":\"" + id + "\"}").status,
        200);

    // Far more than the stalled page's socket and queue can hold.
    constexpr int changes = 20;
    const std::string large(2 << 20, 'x');
    for (int i = 0; i < changes; ++i) {
        const std::string body =
            "{\"id\":\"" + id + "\",\"name\":\"" + std::to_string(i) + large + "\"}";
        // Large bodies take a while under the sanitizers: a generous wait.
        const auto put =
            send_raw("PUT /frames/" + id + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body,
                     60s);
        ASSERT_TRUE(put && put->status == 200) << "change " << i;
        // Each event reaches the reading page without waiting for the
        // stalled page's write to reach civetweb's write deadline.
        const auto event = reader.wait_for("application/json", 8s, true);
        ASSERT_TRUE(event) << "event " << i << " held up";
        EXPECT_NE(event->find("\"name\":\"" + std::to_string(i) + "xxx"), std::string::npos);
    }
    // The stalled page is dropped: logged, and its socket closed.
    EXPECT_TRUE(stalled.wait_closed(20s));
    EXPECT_EQ(log_count(backend, "dropping it"), 1u) << lines_with(backend.read_log(), "|>");
    // Nothing logged the large events whole.
    EXPECT_LT(backend.read_log().size(), std::size_t{2} << 20);
    EXPECT_NE(backend.read_log().find("... ("), std::string::npos);
    // The reading page still hears what happens.
    websocket_client newcomer;
    EXPECT_TRUE(reader.wait_for("new front end connected"));
}

TEST_F(Websocket, PagesThatCloseGiveBackTheirWorkersAtOnce) {
    // More pages than civetweb has workers, each closed without any broadcast
    // that could have told its handler.
    for (int i = 0; i < 200; ++i) {
        websocket_client page;
        ASSERT_TRUE(page.connected()) << "page " << i << ": " << page.handshake_reply();
        ASSERT_TRUE(page.wait_for("new front end connected", 5s)) << "page " << i;
    }
    const auto version = send_raw("GET /api/version/ HTTP/1.1\r\n\r\n", 5s);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
}

// Pages open at once, as the README says.
constexpr std::size_t max_pages = 24;

TEST_F(Websocket, EveryUpgradeIsAnsweredAndClosedPagesGiveBackTheirPlaces) {
    // A thousand pages connect and close at once, far more at a time than
    // there are places: each gets its page or a refusal it can read.
    constexpr int rushing = 50, pages_each = 20;
    std::atomic<int> upgraded{0}, refused{0}, unanswered{0};
    std::vector<std::thread> rush;
    for (int t = 0; t < rushing; ++t)
        rush.emplace_back([&] {
            for (int i = 0; i < pages_each; ++i) {
                websocket_client page;
                const int status = page.handshake_status();
                ++(status == 101 ? upgraded : status == 503 ? refused : unanswered);
            }
        });
    for (auto &thread : rush)
        thread.join();
    EXPECT_EQ(unanswered, 0) << upgraded << " upgraded, " << refused << " refused";
    EXPECT_GT(upgraded, 0);

    // Every place taken in the rush comes back: a full set of pages opens,
    // and the one after it is refused with an answer.
    std::vector<std::unique_ptr<websocket_client>> open;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (open.size() < max_pages && std::chrono::steady_clock::now() < deadline) {
        auto page = std::make_unique<websocket_client>();
        if (page->connected())
            open.push_back(std::move(page));
        else
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(open.size(), max_pages) << "places stayed taken after their pages closed";
    websocket_client extra;
    EXPECT_EQ(extra.handshake_status(), 503) << extra.handshake_reply();
    EXPECT_FALSE(extra.connected());

    // A page that closes frees its place for the next one.
    open.back()->close_now();
    open.pop_back();
    std::unique_ptr<websocket_client> next;
    const auto reopen_by = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < reopen_by) {
        next = std::make_unique<websocket_client>();
        if (next->connected())
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(next && next->connected()) << "a closed page kept its place";
}

TEST_F(Websocket, APageThatSendsMoreThanFourMebibytesIsClosedWith1009) {
    constexpr std::size_t limit = 4u << 20; // as the README says
    struct message_case {
        const char *what;
        std::vector<std::size_t> fragments;
        bool closed;
    };
    const message_case cases[] = {
        {"one frame of the limit", {limit}, false},
        {"two fragments that make the limit", {limit / 2, limit / 2}, false},
        {"one frame over the limit", {limit + 1}, true},
        {"fragments that pass the limit", {1u << 20, 1u << 20, 1u << 20, 1u << 20, 1}, true},
    };
    for (const auto &c : cases) {
        websocket_client page;
        ASSERT_TRUE(page.wait_for("new front end connected")) << c.what;
        for (std::size_t i = 0; i < c.fragments.size(); ++i)
            page.send_frame(std::string(c.fragments[i], 'x'), i == 0 ? 1 : 0,
                            i + 1 == c.fragments.size());
        if (c.closed) {
            EXPECT_TRUE(page.wait_closed(30s)) << c.what;
            EXPECT_EQ(page.close_code(), 1009) << c.what;
        } else {
            // The page still hears what happens.
            websocket_client newcomer;
            ASSERT_TRUE(newcomer.connected()) << c.what;
            EXPECT_TRUE(page.wait_for("new front end connected", 30s)) << c.what;
        }
    }
    EXPECT_EQ(request("GET", "/api/version/").status, 200);
}

// civetweb holds a frame whole before it hands it over: a frame whose head
// announces more than a page's message may hold is refused as soon as its
// head has come, before its payload takes the backend's memory.
TEST_F(Websocket, AFrameThatAnnouncesTooMuchIsRefusedBeforeItsPayload) {
    constexpr std::uint64_t mib = 1u << 20;
    struct frame_case {
        const char *what;
        std::string head;  // what the page sends before the payload
        bool with_request; // right behind the upgrade request, before its answer
    };
    const frame_case cases[] = {
        {"a text frame of 64 MiB", websocket_frame_head(64 * mib), false},
        {"a binary frame of 1 GiB", websocket_frame_head(1024 * mib, 2), false},
        {"a ping of 64 MiB", websocket_frame_head(64 * mib, 9), false},
        {"a frame of 1 GiB behind a small one, in one piece",
         websocket_frame_head(3) + "abc" + websocket_frame_head(1024 * mib), false},
        {"a frame of 1 GiB sent with the upgrade request", websocket_frame_head(1024 * mib), true},
    };
    // Enough to show in the backend's memory if it took them.
    constexpr std::uint64_t sent_at_most = 96 * mib;
    constexpr long grown_at_most_kib = 32 * 1024;
    const std::string part(mib, 'x');
    for (const auto &c : cases) {
        const long before = resident_kib(backend.pid());
        ASSERT_GT(before, 0);
        websocket_client page("/ws", "", c.with_request ? c.head : "");
        ASSERT_TRUE(page.connected()) << c.what << ": " << page.handshake_reply();
        if (!c.with_request) {
            ASSERT_TRUE(page.send_bytes(c.head)) << c.what;
        }
        long peak = before;
        // At a pace, as a page that takes its time would; the backend may
        // close the page at any point.
        std::uint64_t sent = 0;
        for (; sent < sent_at_most && !page.wait_closed(5ms); sent += mib) {
            if (!page.send_bytes(part))
                break;
            peak = std::max(peak, resident_kib(backend.pid()));
        }
        EXPECT_TRUE(page.wait_closed(30s)) << c.what;
        EXPECT_EQ(page.close_code(), 1009) << c.what;
        peak = std::max(peak, resident_kib(backend.pid()));
        std::printf("%s: %llu MiB of payload taken by the connection, resident grew by %.1f MiB\n",
                    c.what, static_cast<unsigned long long>(sent / mib), (peak - before) / 1024.0);
        EXPECT_LT(peak - before, grown_at_most_kib)
            << c.what << ": resident memory grew by " << (peak - before) / 1024 << " MiB";
    }
    EXPECT_EQ(request("GET", "/api/version/").status, 200);
    websocket_client newcomer;
    EXPECT_TRUE(newcomer.wait_for("new front end connected")) << newcomer.handshake_reply();
}

// An upgrade has no body. One that announces one, with bytes shaped like a
// frame head where its body would be, is refused before anything past its
// head is read: read by anyone but civetweb's reader, they would leave the
// page's frame heads followed out of step with what civetweb reads, and a
// later frame of any size taken whole.
TEST_F(Websocket, AnUpgradeThatAnnouncesABodyIsRefusedUnread) {
    constexpr std::uint64_t mib = 1u << 20;
    // 14 bytes: the head of a masked frame of 3 MiB.
    const std::string fake_head = websocket_frame_head(3 * mib);
    ASSERT_EQ(fake_head.size(), 14u);
    const std::string chunked = "e\r\n" + fake_head + "\r\n0\r\n\r\n";
    struct body_case {
        const char *what;
        const char *header;
        std::string with_head;
        std::string after_head;
    };
    const body_case cases[] = {
        {"a body in the head's segment", "Content-Length: 14", fake_head, ""},
        {"a body after the head", "Content-Length: 14", "", fake_head},
        {"a chunked body in the head's segment", "Transfer-Encoding: chunked", chunked, ""},
        {"a chunked body after the head", "Transfer-Encoding: chunked", "", chunked},
    };
    constexpr long grown_at_most_kib = 32 * 1024;
    const std::string zeros(mib, '\0');
    for (const auto &c : cases) {
        const long before = resident_kib(backend.pid());
        ASSERT_GT(before, 0);
        websocket_client page(
            upgrade_request{"/ws", "http://127.0.0.1:8080", {c.header}, c.with_head, c.after_head});
        EXPECT_EQ(page.handshake_status(), 400) << c.what << ": " << page.handshake_reply();
        if (page.connected()) {
            // Taken as a page all the same: its caps must hold.
            const auto sent_head = std::chrono::steady_clock::now();
            page.send_bytes(websocket_frame_head(64 * mib));
            long peak = before;
            for (std::uint64_t sent = 0; sent < 96 * mib && !page.wait_closed(5ms); sent += mib) {
                if (!page.send_bytes(zeros))
                    break;
                peak = std::max(peak, resident_kib(backend.pid()));
            }
            EXPECT_TRUE(page.wait_closed(2s)) << c.what;
            const auto closed_after = std::chrono::steady_clock::now() - sent_head;
            EXPECT_LT(closed_after, 2s) << c.what;
            EXPECT_EQ(page.close_code(), 1009) << c.what;
            peak = std::max(peak, resident_kib(backend.pid()));
            EXPECT_LT(peak - before, grown_at_most_kib)
                << c.what << ": resident memory grew by " << (peak - before) / 1024 << " MiB";
        }
    }
    // Refused by the routes, before the upgrade was looked at.
    EXPECT_EQ(log_count(backend, "(400 websocket upgrade with a body): GET /ws"), std::size(cases))
        << backend.read_log();
    EXPECT_EQ(request("GET", "/api/version/").status, 200);
    websocket_client newcomer;
    EXPECT_TRUE(newcomer.wait_for("new front end connected")) << newcomer.handshake_reply();
}

TEST_F(Websocket, SlowRequestsAndOpenPagesLeaveWorkersForTheRoutes) {
    // Connections that send the start of a request and then nothing.
    std::vector<int> slow;
    for (int i = 0; i < 60; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8080);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(::send(fd, "GET /api/ver", 12, MSG_NOSIGNAL), 12);
        slow.push_back(fd);
    }
    std::vector<std::unique_ptr<websocket_client>> pages;
    int open = 0;
    for (int i = 0; i < 50; ++i) {
        pages.push_back(std::make_unique<websocket_client>());
        open += pages.back()->connected() ? 1 : 0;
    }
    EXPECT_GT(open, 0);
    const auto started = std::chrono::steady_clock::now();
    const auto version = send_raw("GET /api/version/ HTTP/1.1\r\n\r\n", 5s);
    ASSERT_TRUE(version) << "the routes had no worker left";
    EXPECT_EQ(version->status, 200);
    // Without a free worker the request would wait for a slow one's 10 s
    // read deadline; a free one answers in milliseconds, and 2 s leaves a
    // loaded machine room to schedule it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    // A request that never arrives whole loses its connection at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd first{slow.front(), POLLIN, 0};
        char buffer[256];
        ended = ::poll(&first, 1, 200) == 1 && ::recv(slow.front(), buffer, sizeof buffer, 0) <= 0;
    }
    EXPECT_TRUE(ended) << "a slow request kept its worker";
    for (const int fd : slow)
        ::close(fd);
}

TEST_F(Websocket, StopSendsShuttingDownAndEndsThePage) {
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    // Read while the backend stops, as a browser does: the server resets the
    // connection when it ends, and a reset discards what was not yet read.
    auto heard =
        std::async(std::launch::async, [&page] { return page.wait_for("shutting_down", 20s); });
    ASSERT_EQ(backend.stop(), 0);
    EXPECT_TRUE(heard.get()) << backend.read_log();
    EXPECT_FALSE(backend.running());
}

TEST_F(Websocket, PagesThatReconnectDuringTheStopCannotHoldItUp) {
    std::atomic<bool> stopping{false};
    std::atomic<int> connections{0};
    // A page script reconnects at once whenever its socket closes.
    std::thread page([&] {
        while (!stopping) {
            websocket_client client;
            if (client.connected())
                ++connections;
            client.next_text(200ms);
        }
    });
    const auto connected_by = std::chrono::steady_clock::now() + 30s;
    while (connections < 3 && std::chrono::steady_clock::now() < connected_by)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(connections.load(), 3) << "the page script never got going";
    const auto stopped = backend.stop(20s);
    stopping = true;
    page.join();
    EXPECT_EQ(stopped, 0) << backend.read_log();
    EXPECT_FALSE(backend.running());
}

} // namespace
} // namespace tovo_test
