// Request bodies that come slowly, stop, or end early: none holds a web
// worker for longer than the pace every body must keep, and none is handed
// to a route unless it arrived whole.
#include "tests/web/web_test_support.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/eventually.h"

namespace tovo_test {
namespace {

using BodyPace = web_backend_test;

// As the README's API notes say: every body must have begun within 1 s, and
// bring 1 MiB a second after that.
constexpr auto body_grace = 1s;
// civetweb's own read deadline: how long one wait for data may last.
constexpr auto read_deadline = 10s;
// What a busy machine may add before an answer that is due has come.
constexpr auto answer_margin = 10s * sanitizer_slowdown;

// A request head whose last header lines are `headers`.
std::string head_with(const std::string &method, const std::string &path,
                      const std::string &headers) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + headers + "\r\n\r\n";
}

std::string body_head(const std::string &method, const std::string &path, std::size_t length) {
    return head_with(method, path, "Content-Length: " + std::to_string(length));
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// How long a request took to be answered whole; nullopt when it was not
// within `bound`.
std::optional<std::chrono::milliseconds> answer_time(const std::string &path,
                                                     std::chrono::milliseconds bound) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = request("GET", path, "", {}, bound);
    if (reply.status != 200)
        return std::nullopt;
    return since(start);
}

TEST_F(BodyPace, TricklingSendersAreAnswered408AndLeaveWorkersForEveryoneElse) {
    // More senders than civetweb has workers (128), each announcing a small
    // body and sending one byte of it every 3 s: at that pace a worker each
    // for days, whether its route reads the body or its answer leaves the
    // body to be thrown away.
    const struct {
        const char *method;
        const char *path;
        int status;
    } kinds[] = {
        {"POST", "/speakers", 408},    // a route that reads its body
        {"GET", "/api/version/", 200}, // a route that answers without it
        {"GET", "/index.html", 200},   // a file civetweb serves
    };
    constexpr int senders = 250;
    constexpr std::size_t announced = 100000;
    std::vector<std::unique_ptr<raw_connection>> trickling;
    for (int i = 0; i < senders; ++i) {
        const auto &kind = kinds[i % std::size(kinds)];
        trickling.push_back(std::make_unique<raw_connection>());
        ASSERT_TRUE(trickling.back()->send(body_head(kind.method, kind.path, announced) + "{"))
            << "sender " << i;
    }
    const auto trickle_started = std::chrono::steady_clock::now();

    // A small request and a new page are answered meanwhile.
    constexpr auto answered_within = std::chrono::milliseconds(2s) * sanitizer_slowdown;
    const auto version = answer_time("/api/version/", answered_within + 8s);
    ASSERT_TRUE(version) << "GET /api/version/ went unanswered while bodies trickled";
    EXPECT_LE(*version, answered_within) << "GET /api/version/ waited for the trickling bodies";
    const auto page = answer_time("/", answered_within + 8s);
    ASSERT_TRUE(page) << "a new page went unanswered while bodies trickled";
    EXPECT_LE(*page, answered_within) << "a new page waited for the trickling bodies";
    const auto upgrade_started = std::chrono::steady_clock::now();
    websocket_client page_socket;
    const auto upgrade = since(upgrade_started);
    EXPECT_TRUE(page_socket.connected()) << "a new page's websocket was not opened";
    EXPECT_LE(upgrade, answered_within) << "a new page's websocket waited for the trickling bodies";

    // Every sender is answered, soon after its grace: those whose body was
    // read are told it was too slow.
    std::vector<std::optional<http_reply>> replies(senders);
    auto next_byte = trickle_started + 3s;
    const auto give_up = trickle_started + 2 * body_grace + answer_margin;
    int answered = 0;
    while (answered < senders && std::chrono::steady_clock::now() < give_up) {
        for (int i = 0; i < senders; ++i)
            if (!replies[i] && (replies[i] = trickling[i]->reply(5ms)))
                ++answered;
        if (std::chrono::steady_clock::now() >= next_byte) {
            for (int i = 0; i < senders; ++i)
                if (!replies[i])
                    trickling[i]->send(" ");
            next_byte += 3s;
        }
    }
    const auto all_answered = since(trickle_started);
    ASSERT_EQ(answered, senders) << "trickling bodies still held workers after "
                                 << all_answered.count() << " ms";
    for (int i = 0; i < senders; ++i)
        EXPECT_EQ(replies[i]->status, kinds[i % std::size(kinds)].status)
            << "sender " << i << ": " << replies[i]->raw;
    std::cout << "small request answered in " << version->count() << " ms, new page in "
              << page->count() << " ms, its websocket in " << upgrade.count() << " ms; " << senders
              << " trickling bodies answered within " << all_answered.count() << " ms\n";
    EXPECT_EQ(request("GET", "/speakers").body, "[]") << "a trickled body was stored";
}

// A client that keeps sending, at the pace, a body nobody will read: one
// whose length is 2^62, or chunks without end.
struct endless_body_kind {
    const char *what;
    std::string head;
    std::string stream; // what the sender repeats after its head
    int status;         // its answer
};

std::vector<endless_body_kind> endless_body_kinds() {
    const std::string endless = "Content-Length: " + std::to_string(std::int64_t{1} << 62);
    const std::string piece(64u << 10, 'x');
    const std::string chunk = "10000\r\n" + piece + "\r\n"; // 64 KiB a chunk
    const std::string chunked = "Transfer-Encoding: chunked";
    return {
        {"a length refused at once", head_with("POST", "/speakers", endless), piece, 413},
        {"a length a GET leaves unread", head_with("GET", "/api/version/", endless), piece, 200},
        {"chunks a GET leaves unread", head_with("GET", "/api/version/", chunked), chunk, 200},
        {"chunks from a foreign page",
         head_with("POST", "/speakers", chunked + "\r\nOrigin: http://evil.example"), chunk, 403},
    };
}

// One connection sending its endless body, and what became of it.
struct endless_sender {
    const endless_body_kind *kind = nullptr;
    std::unique_ptr<raw_connection> connection;
    std::size_t sent = 0; // of the stream
    std::optional<std::chrono::steady_clock::time_point> answered, closed;
};

TEST_F(BodyPace, EndlessBodiesAreThrownAwayOnlyBrieflyAfterTheirAnswer) {
    // More senders than civetweb has workers (128), each well ahead of the
    // pace (1 MiB at once, then 1.3 MiB/s): thrown away for as long as they
    // keep sending, they would hold every worker.
    constexpr int senders = 130;
    constexpr double rate = 1.3 * (1u << 20); // bytes a second
    constexpr std::size_t head_start = 1u << 20;
    // How long after its answer a connection may still be open.
    constexpr auto closed_within = 15s;
    const auto kinds = endless_body_kinds();
    std::vector<endless_sender> all(senders);
    for (int i = 0; i < senders; ++i) {
        all[i].kind = &kinds[i % kinds.size()];
        all[i].connection = std::make_unique<raw_connection>();
        ASSERT_TRUE(all[i].connection->send(all[i].kind->head)) << "sender " << i;
    }
    const auto started = std::chrono::steady_clock::now();

    // One thread keeps every sender at its rate and notes its answer and
    // its close, until each has been closed or has outlived its bound.
    std::mutex progress;
    std::atomic<bool> sending{true};
    std::thread sender_thread([&] {
        while (sending) {
            const auto now = std::chrono::steady_clock::now();
            const std::chrono::duration<double> elapsed = now - started;
            const auto due = head_start + static_cast<std::size_t>(rate * elapsed.count());
            bool going = false;
            std::lock_guard lock(progress);
            for (auto &sender : all) {
                if (sender.closed)
                    continue;
                const auto give_up = sender.answered.value_or(started) + closed_within + 5s;
                if (now > give_up)
                    continue;
                going = true;
                const std::string &stream = sender.kind->stream;
                bool gone = false;
                while (sender.sent < due) {
                    const std::size_t at = sender.sent % stream.size();
                    const long n = sender.connection->send_now(std::string_view(stream).substr(
                        at, std::min(stream.size() - at, due - sender.sent)));
                    if (n <= 0) {
                        gone = n < 0;
                        break;
                    }
                    sender.sent += static_cast<std::size_t>(n);
                }
                gone = !sender.connection->read_now() || gone;
                if (!sender.answered &&
                    sender.connection->received().find("\r\n\r\n") != std::string::npos)
                    sender.answered = now;
                if (gone)
                    sender.closed = now;
            }
            if (!going)
                break;
            std::this_thread::sleep_for(10ms);
        }
    });

    // A small request and a new page are answered meanwhile.
    constexpr auto answered_within = std::chrono::milliseconds(2s) * sanitizer_slowdown;
    const auto version = answer_time("/api/version/", answered_within + 8s);
    const auto page = answer_time("/", answered_within + 8s);
    sender_thread.join();

    EXPECT_TRUE(version) << "GET /api/version/ went unanswered while endless bodies came";
    EXPECT_LE(version.value_or(999s), answered_within)
        << "GET /api/version/ waited for the endless bodies";
    EXPECT_TRUE(page) << "a new page went unanswered while endless bodies came";
    EXPECT_LE(page.value_or(999s), answered_within) << "a new page waited for the endless bodies";
    std::chrono::milliseconds longest_open{0};
    int answered = 0, closed = 0;
    for (int i = 0; i < senders; ++i) {
        const auto &sender = all[i];
        if (!sender.answered) {
            ADD_FAILURE() << "sender " << i << " (" << sender.kind->what << ") was never answered";
            continue;
        }
        ++answered;
        // "HTTP/1.0 413 ..."
        EXPECT_EQ(std::atoi(sender.connection->received().c_str() + 9), sender.kind->status)
            << "sender " << i << " (" << sender.kind->what << ")";
        if (!sender.closed) {
            ADD_FAILURE() << "sender " << i << " (" << sender.kind->what << ") still open "
                          << closed_within.count() << " s after its answer, " << (sender.sent >> 20)
                          << " MiB sent";
            continue;
        }
        ++closed;
        const auto open = std::chrono::duration_cast<std::chrono::milliseconds>(*sender.closed -
                                                                                *sender.answered);
        EXPECT_LE(open, closed_within) << "sender " << i << " (" << sender.kind->what << ")";
        longest_open = std::max(longest_open, open);
    }
    std::cout << "small request answered in " << (version ? version->count() : -1)
              << " ms, new page in " << (page ? page->count() : -1) << " ms; " << answered << " of "
              << senders << " endless bodies answered, " << closed << " closed, the longest "
              << longest_open.count() << " ms after its answer\n";
    EXPECT_EQ(request("GET", "/speakers").body, "[]") << "an endless body was stored";
}

TEST_F(BodyPace, TricklingHeadsAreCutAndLeaveWorkersForPages) {
    // More clients than civetweb has workers (128), each sending its request
    // head a byte every half second and connecting again as soon as it is
    // cut: a worker each for civetweb's 10 s read deadline, round after
    // round, with a page's request waiting behind them.
    constexpr int tricklers = 300;
    const std::string head_start =
        "GET /api/version/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Trickle: ";
    std::mutex progress;
    std::vector<std::unique_ptr<raw_connection>> trickling;
    for (int i = 0; i < tricklers; ++i) {
        trickling.push_back(std::make_unique<raw_connection>());
        ASSERT_TRUE(trickling.back()->send(head_start)) << "trickler " << i;
    }
    int reconnected = 0;
    std::atomic<bool> trickle{true};
    std::thread trickler_thread([&] {
        auto next_byte = std::chrono::steady_clock::now() + 500ms;
        while (trickle) {
            const bool byte_due = std::chrono::steady_clock::now() >= next_byte;
            if (byte_due)
                next_byte += 500ms;
            std::lock_guard lock(progress);
            for (auto &connection : trickling) {
                if (connection->read_now() && (!byte_due || connection->send_now("a") >= 0))
                    continue;
                connection = std::make_unique<raw_connection>();
                connection->send_now(head_start);
                ++reconnected;
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    // A head that comes in two parts within a moment is served.
    raw_connection split;
    ASSERT_TRUE(split.send("GET /api/version/ HTTP/1.1\r\nHost: 127.0"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(split.send(".0.1:8080\r\n\r\n"));
    // A new page is answered meanwhile.
    constexpr auto answered_within = std::chrono::milliseconds(8s) * sanitizer_slowdown;
    const auto page = answer_time("/", answered_within + 15s);
    const auto version = answer_time("/api/version/", answered_within + 15s);
    const auto split_reply = split.reply(answered_within + 15s);
    trickle = false;
    trickler_thread.join();

    EXPECT_TRUE(page) << "a new page went unanswered while heads trickled";
    EXPECT_LE(page.value_or(999s), answered_within) << "a new page waited for the trickling heads";
    EXPECT_TRUE(version) << "GET /api/version/ went unanswered while heads trickled";
    EXPECT_LE(version.value_or(999s), answered_within)
        << "GET /api/version/ waited for the trickling heads";
    ASSERT_TRUE(split_reply) << "a head in two parts went unanswered";
    EXPECT_EQ(split_reply->status, 200) << split_reply->raw;
    std::cout << "new page answered in " << (page ? page->count() : -1)
              << " ms, a small request after it in " << (version ? version->count() : -1) << " ms; "
              << tricklers << " trickling heads were cut and came again " << reconnected
              << " times\n";
}

// While many connections wait for their heads, each head that has not come
// within its deadline is cut, and its client is told so (400) before the
// connection closes, once, whether part of the head came or none of it.
TEST_F(BodyPace, HeadsCutForTheirDeadlineAreAnswered400) {
    struct head_case {
        const char *what;
        std::string sent; // all the client sends
    };
    const head_case cases[] = {
        {"a client that sends nothing", ""},
        {"a head cut short", "GET /api/version/ HTTP/1.1\r\nHost: 127.0"},
    };
    // Of each, more than the 16 waits that are tolerated.
    constexpr int per_case = 24;
    std::vector<std::pair<const head_case *, std::unique_ptr<raw_connection>>> clients;
    for (const head_case &c : cases)
        for (int i = 0; i < per_case; ++i) {
            clients.emplace_back(&c, std::make_unique<raw_connection>());
            if (!c.sent.empty()) {
                ASSERT_TRUE(clients.back().second->send(c.sent)) << c.what;
            }
        }
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + read_deadline + answer_margin;
    for (auto &[c, client] : clients) {
        // Until the server closes: an answer written twice would show.
        while (client->read_now() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(client->read_now()) << c->what << ": still open";
        const std::string &received = client->received();
        EXPECT_EQ(received.rfind("HTTP/1.", 0), 0u) << c->what << ": " << received;
        EXPECT_NE(received.find(" 400 "), std::string::npos) << c->what << ": " << received;
        std::size_t answers = 0;
        for (std::size_t at = received.find("HTTP/1."); at != std::string::npos;
             at = received.find("HTTP/1.", at + 1))
            ++answers;
        EXPECT_EQ(answers, 1u) << c->what << ": " << received;
    }
    std::cout << "every cut head answered within "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
    EXPECT_EQ(request("GET", "/api/version/").status, 200);
}

// A body shorter than its Content-Length, whole as JSON: the sender half-
// closes, or goes silent.
TEST_F(BodyPace, ABodyThatDoesNotArriveWholeIsRefusedAndNothingIsStored) {
    const std::string row = "{\"name\":\"cut short\"}";
    const struct {
        const char *what;
        bool half_close;
        int status;
    } cases[] = {
        {"the sender half-closes", true, 400},
        {"the sender goes silent", false, 408},
    };
    for (const auto &c : cases) {
        raw_connection sender;
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(sender.send(body_head("POST", "/speakers", 1000) + row)) << c.what;
        if (c.half_close)
            sender.finish_sending();
        // civetweb's read ends after its deadline when nothing more comes.
        const auto reply = sender.reply(read_deadline + answer_margin);
        ASSERT_TRUE(reply) << c.what << ": no answer";
        EXPECT_EQ(reply->status, c.status) << c.what << ": " << reply->raw;
        std::cout << c.what << ": answered " << reply->status << " after " << since(sent).count()
                  << " ms\n";
    }
    EXPECT_EQ(request("GET", "/speakers").body, "[]") << "a body that came short was stored";
}

TEST_F(BodyPace, ALargeBodyThatPausesIsAnswered408AndNotParsed) {
    // Half of 40 MiB at once, well ahead of the pace, then a pause longer
    // than civetweb's read deadline.
    constexpr std::size_t size = std::size_t{40} << 20;
    const std::string body = row_of_size(size);
    raw_connection sender;
    ASSERT_TRUE(sender.send(body_head("POST", "/requests", size) + body.substr(0, size / 2)));
    const auto paused = std::chrono::steady_clock::now();
    const auto reply = sender.reply(read_deadline + answer_margin);
    ASSERT_TRUE(reply) << "no answer during the pause";
    EXPECT_EQ(reply->status, 408) << reply->raw;
    EXPECT_GE(since(paused), read_deadline - 1s) << "answered before the body stopped coming";
    std::cout << "paused body answered " << reply->status << " after " << since(paused).count()
              << " ms of silence\n";
    EXPECT_EQ(request("GET", "/requests").body.find("no_such_method"), std::string::npos)
        << "the part that came was stored";
}

} // namespace
} // namespace tovo_test
