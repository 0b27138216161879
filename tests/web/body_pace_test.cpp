// Request bodies that come slowly, stop, or end early: none holds a web
// worker for longer than the pace every body must keep, and none is handed
// to a route unless it arrived whole.
#include "tests/web/web_test_support.h"

#include <iostream>
#include <memory>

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

std::string body_head(const std::string &method, const std::string &path, std::size_t length) {
    return method + " " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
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
