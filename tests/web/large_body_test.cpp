// Bodies over 4 MiB: the one gate for them is free again once a sender falls
// behind, every refused body reaches the log once without a client being able
// to flood it, and no request row keeps such a body once its handler has
// ended.
#include "tests/web/web_test_support.h"

#include <optional>

namespace tovo_test {
namespace {

using LargeBodies = web_backend_test;

// As the README's API notes say: every body must keep up 1 MiB/s after its
// first second.
constexpr std::size_t body_limit = 4u << 20;
constexpr auto body_grace = 1s;
constexpr std::size_t minimum_rate = 1u << 20; // bytes a second
// What a busy machine may add before the cut is answered.
constexpr auto cut_margin = 10s;
// What a large body sends at once, ahead of its pace: it holds the gate for
// seconds, long enough to see the next refused however busy the machine.
constexpr std::size_t head_start = 8u << 20;
constexpr auto head_start_time = std::chrono::seconds(head_start / minimum_rate);
// How long a body over 4 MiB may take to be parsed, stored and answered on a
// busy machine under the sanitizers: the gate it needs is shown free by its
// answer, however late.
constexpr auto large_reply_time = 60s;

std::string large_body_head(const std::string &path, std::size_t length) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

// Posts a whole large body until one is refused while another connection's
// large body is being read; that connection's request may reach a worker only
// after the first of these. The last status.
int post_large_body_while_another_is_read() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do
        status = request("POST", "/requests", row_of_size(body_limit + 1)).status;
    while (status == 200 && std::chrono::steady_clock::now() < deadline);
    return status;
}

TEST_F(LargeBodies, ASenderThatFallsBehindIsCutAndFreesTheGate) {
    // Ahead of its pace at first, then one byte at a time, each within
    // civetweb's read deadline: a body of 60 MiB at this pace would take
    // years.
    raw_connection slow;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.send(large_body_head("/requests", std::size_t{60} << 20) + "{" +
                          std::string(head_start, ' ')));
    EXPECT_EQ(post_large_body_while_another_is_read(), 503)
        << "the slow body does not hold the gate";

    const auto due = body_grace + head_start_time;
    std::optional<http_reply> cut;
    while (!cut && std::chrono::steady_clock::now() - started < due + cut_margin) {
        slow.send(" ");
        cut = slow.reply(1s);
    }
    ASSERT_TRUE(cut) << "the slow body still held the gate after "
                     << std::chrono::duration_cast<std::chrono::seconds>(due + cut_margin).count()
                     << " s";
    EXPECT_EQ(cut->status, 408) << cut->raw;
    EXPECT_GE(std::chrono::steady_clock::now() - started, due);

    // The gate is free: the next large body is read.
    const auto next =
        request("POST", "/requests", row_of_size(body_limit + 1), {}, large_reply_time);
    EXPECT_EQ(next.status, 200) << next.raw.substr(0, 300);
    EXPECT_EQ(log_count(backend, "Request body refused (408"), 1u);
}

TEST_F(LargeBodies, AClientThatReadsNoReplyHoldsNoGate) {
    // Its reply starts and the client reads no further. A reply of the
    // body's size would wait in civetweb's write, and keep the gate, for as
    // long as the client left it unread.
    raw_connection unread;
    ASSERT_TRUE(unread.send("POST /requests HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: " +
                            std::to_string(std::size_t{30} << 20) + "\r\n\r\n" +
                            row_of_size(std::size_t{30} << 20)));
    ASSERT_EQ(unread.status(2 * large_reply_time).value_or(-1), 200);
    // Only a refusal for the gate is tried again: an answer, however late,
    // shows it free.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        status =
            request("POST", "/requests", row_of_size(body_limit + 1), {}, large_reply_time).status;
        if (status == 503)
            std::this_thread::sleep_for(100ms);
    } while (status == 503 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(status, 200) << "the unread reply still holds the gate";
}

TEST_F(LargeBodies, RefusedBodiesAreLoggedOnceEachAndNeverFloodTheLog) {
    const auto refused_by_length = [](const std::string &path, std::size_t length) {
        raw_connection connection;
        connection.send(large_body_head(path, length));
        const auto reply = connection.reply(10s);
        return reply ? reply->status : -1;
    };
    ASSERT_EQ(refused_by_length("/speakers", body_limit + 1), 413);
    EXPECT_EQ(log_count(backend, "Request body refused (413"), 1u);

    // A large body being read keeps the gate; the next is refused.
    raw_connection reading;
    ASSERT_TRUE(
        reading.send(large_body_head("/requests", 2 * head_start) + std::string(head_start, ' ')));
    ASSERT_EQ(post_large_body_while_another_is_read(), 503);
    EXPECT_EQ(log_count(backend, "Request body refused (503"), 1u);
    reading.close_now();

    // A client that repeats its refused body fills no log.
    constexpr int repeats = 200;
    for (int i = 0; i < repeats; ++i)
        ASSERT_EQ(refused_by_length("/speakers", body_limit + 1), 413) << "repeat " << i;
    const std::size_t logged = log_count(backend, "Request body refused (");
    EXPECT_LE(logged, 20u) << "a repeated refusal was logged each time"; // two minutes at most
}

// Rows that carry a body over 4 MiB in `name` (row_of_size) and reach no
// handler that would empty it.
struct large_row_case {
    const char *what;
    const char *method;
    const char *path;       // "{id}" stands for the row of the first case
    const char *row_prefix; // JSON members put before `name`
};

TEST_F(LargeBodies, ARequestRowKeepsNoBodyOverFourMebibytesOnceItsHandlerEnded) {
    const large_row_case cases[] = {
        {"a method no handler serves", "POST", "/requests", ""},
        {"a status no handler serves", "POST", "/requests", "\"status\":\"no_such_status\","},
        {"a job registered and never started", "POST", "/api/job/register/", ""},
        {"a change of a row that nothing runs", "PUT", "/requests/{id}", "\"id\":\"{id}\","},
        {"a row added beside a request", "POST", "/requests/{id}", ""},
    };
    // Just over what a row may keep, so that the backend holding them would show.
    constexpr std::size_t row_size = std::size_t{6} << 20;
    // Only read under the plain build (see the end).
    [[maybe_unused]] const long resident_before = resident_kib(backend.pid());
    std::string first_id;
    std::vector<std::pair<std::string, std::string>> rows; // what, id
    for (const auto &c : cases) {
        std::string path = c.path;
        std::string prefix = c.row_prefix;
        for (std::string *text : {&path, &prefix})
            if (const auto at = text->find("{id}"); at != std::string::npos)
                text->replace(at, 4, first_id);
        std::string body = row_of_size(row_size);
        body.insert(1, prefix);
        const auto reply = request(c.method, path, body, {}, 60s);
        ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.raw.substr(0, 300);
        const std::string id = id_of_row_reply(reply.body);
        ASSERT_FALSE(id.empty()) << c.what;
        if (first_id.empty())
            first_id = id;
        rows.emplace_back(c.what, id);
    }
    for (const auto &[what, id] : rows) {
        std::string name;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            const auto reply = request("GET", "/requests/" + id, "", {}, 30s);
            ASSERT_EQ(reply.status, 200) << what;
            name = attribute(parse_json(reply.body), "name");
        } while (!name.empty() && std::chrono::steady_clock::now() < deadline &&
                 (std::this_thread::sleep_for(100ms), true));
        EXPECT_EQ(name.size(), 0u) << what << ": the row still holds its body";
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep freed blocks on purpose.
    std::this_thread::sleep_for(1s);
    const long held_mib = (resident_kib(backend.pid()) - resident_before) / 1024;
    EXPECT_LT(held_mib, 15) << "the rows' bodies (30 MiB) are still held";
#endif
}

} // namespace
} // namespace tovo_test
