// What requests from the page leave in tovo.log, through the real backend:
// never a password, and outside text only escaped and cut to a bounded
// excerpt, whatever route or request method carries it.
#include "tests/operations/backend_jobs.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tovo_test {
namespace {

class LogHygiene : public backend_jobs {
protected:
    // Every request a page can make that carries `value` in a member that
    // some part of the backend may log: device requests, and plain REST calls.
    void send_everywhere(const std::string &value, const std::string &password);
    std::string offenders_after(const std::vector<std::string> &values);
};

void LogHygiene::send_everywhere(const std::string &value, const std::string &password) {
    using members = std::vector<std::pair<std::string, std::string>>;
    // Requests whose status never changes, so nothing can wait for them:
    // queued first, they are taken up before the others.
    const members quiet[] = {
        {{"method", "mute"}, {"frame_id", "1"}, {"mute", value}, {"password", password}},
        {{"method", value}, {"password", password}},
    };
    for (const auto &row : quiet)
        request("POST", "/requests", json_object(row));
    const members jobs[] = {
        {{"method", "sync"},
         {"status", "wait"},
         {"transaction_id", "zz"},
         {"timestamp", "1"},
         {"direction", "odd"},
         {"password", password}},
        {{"method", "sync"}, {"direction", value}, {"password", password}},
        {{"method", "sync"}, {"direction", "get"}, {"frame_id", value}, {"password", password}},
        {{"method", "refresh"}, {"network_interface", value}, {"password", password}},
        {{"method", "export_tesira"}, {"output_path", value}, {"password", password}},
        {{"method", "export_tesira"},
         {"output_path", backend.home() + "/" + value},
         {"password", password}},
        {{"method", "import_tesira"}, {"input_path", value}, {"password", password}},
        {{"method", "import_tesira"}, {"input_path", "/nonexistent/" + value}},
        {{"method", "login"}, {"systemname", value}, {"username", "u"}, {"password", password}},
        {{"method", "login"}, {"systemname", "S"}, {"username", value}, {"password", password}},
        {{"method", "login"}, {"systemname", "S"}, {"username", "u\nx"}, {"password", password}},
        {{"method", "set_power_status"}, {"power_status", value}, {"password", password}},
        {{"method", "assoc_select"}, {"frame_id", "1"}, {"names", value}, {"password", password}},
        {{"method", "put_diffs"}, {"frame_id", value}, {"password", password}},
    };
    // Queued at once, then waited for together (bounded): eight processing
    // threads share them, and a loaded machine with a sanitizer build may
    // take long over a 1 MB row.
    std::vector<std::string> ids;
    for (const auto &job : jobs) {
        const auto posted = request("POST", "/requests", json_object(job));
        EXPECT_EQ(posted.status, 200) << job.front().second;
        if (posted.status == 200)
            ids.push_back(parse_json(posted.body).get<std::string>("id"));
    }
    const auto handled = [&] {
        for (const std::string &id : ids) {
            const auto row = request("GET", "/requests/" + id);
            if (row.status == 200 && row.body.find("\"status\": \"wait\"") != std::string::npos)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(eventually(handled, 180s)) << "some requests were never handled";

    // One outside member a row: a body holds at most 4 MiB.
    for (const char *member : {"method", "name", "type", "attr", "selected_ip"}) {
        const std::string row = json_object(
            {{"id", "1"}, {"type", "requests"}, {member, value}, {"password", password}});
        for (const char *path :
             {"/requests", "/frames", "/speakers", "/api/subscribe/", "/api/unsubscribe/",
              "/api/mirel_discovery_settings", "/api/job/register/", "/api/job/start/"})
            request("POST", path, row);
        request("PUT", "/frames/1", row);
        request("PUT", "/channels/1", row);
    }
    // The request line: the decoded path and the raw query.
    std::ostringstream encoded;
    for (const unsigned char c : value)
        encoded << '%' << std::hex << (c < 16 ? "0" : "") << static_cast<int>(c);
    request("GET", "/frames/" + encoded.str());
    request("GET", "/speakers?name=" + encoded.str());
    request("GET", "/" + encoded.str());
}

// The lines of the log that break a rule, each after the line before it
// (where a forged line would have started), or "" when none does.
std::string offending_lines(const std::string &log, std::size_t longest) {
    const auto shown = [](const std::string &line) {
        return line.size() <= 300
                   ? line
                   : line.substr(0, 300) + "... (" + std::to_string(line.size()) + " bytes)";
    };
    std::istringstream in(log);
    std::string offending;
    std::string previous;
    for (std::string line; std::getline(in, line); previous = line)
        if (line.size() > longest || line.rfind("FAKE LOG LINE", 0) == 0)
            offending += shown(previous) + "\n  >> " + shown(line) + "\n";
    return offending;
}

TEST_F(LogHygiene, NoPasswordReachesTheLog) {
    start(design_frame);
    send_everywhere("plain", "PW-x-secret");
    ASSERT_TRUE(
        eventually([&] { return backend.read_log().find("unknown sync") != std::string::npos; }));
    EXPECT_EQ(backend.stop(), 0);
    const std::string log = backend.read_log();
    EXPECT_NE(log.find("\"password\": \"***\""), std::string::npos);
    const std::size_t leak = log.find("PW-x-secret");
    EXPECT_EQ(leak, std::string::npos)
        << log.substr(leak == std::string::npos ? 0 : leak - std::min<std::size_t>(leak, 300), 400);
}

// Sends each value everywhere, stops the backend and answers the lines of
// its log that carry too much or start where they should not.
std::string LogHygiene::offenders_after(const std::vector<std::string> &values) {
    start(design_frame);
    for (const std::string &value : values)
        send_everywhere(value, "pw");
    EXPECT_EQ(backend.stop(), 0);
    // A line carries at most a few outside texts (a login: the system and
    // the user name), each at most 2 KiB and its "... (N bytes)"; escaping
    // can make a cut text at most four times as long.
    constexpr std::size_t longest_line = 3 * (4 * 2048 + 32) + 256;
    return offending_lines(backend.read_log(), longest_line);
}

TEST_F(LogHygiene, OutsideTextStartsNoLineOfItsOwn) {
    EXPECT_EQ(offenders_after({"v\nFAKE LOG LINE", "\r\nFAKE LOG LINE\t",
                               std::string(64 << 10, 'u') + "\nFAKE LOG LINE"}),
              "");
    EXPECT_NE(backend.read_log().find("v\\nFAKE LOG LINE"), std::string::npos)
        << "the escaped text is logged";
}

TEST_F(LogHygiene, AMegabyteValueGivesNoLongLine) {
    EXPECT_EQ(offenders_after({std::string(1 << 20, 'x')}), "");
    EXPECT_NE(backend.read_log().find("... (1048576 bytes)"), std::string::npos);
}

} // namespace
} // namespace tovo_test
