// The remote-control port, served by its own thread on 127.0.0.1:27028 inside
// the case's network namespace.
#include "common/logger.h"
#include "frontend/remote_control.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the request without terminator (nothing at all for ""), reads until the
// server closes; nullopt when no connection could be made.
std::optional<std::string> ask(const std::string &request, bool close_write_side = false) {
    const int fd = connect_to(remote_control::port);
    if (fd < 0)
        return std::nullopt;
    if (!request.empty())
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (close_write_side)
        ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

class RemoteControl : public testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("tovo-remote-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        set_log_file(folder_.string(), "tovo_app.log");
        link_.main_view_present = true;
        link_.load_on_main_thread = [this](const std::string &url) {
            std::lock_guard<std::mutex> lock(loads_mutex_);
            loads_.push_back(url);
        };
    }
    void TearDown() override {
        ask("SIGINT");
        if (thread_.joinable())
            thread_.join();
        fs::remove_all(folder_);
    }

    void start() {
        thread_ = std::thread([this] { remote_control::remote_control_thread(link_); });
        const auto deadline = clock_type::now() + 5s;
        while (clock_type::now() < deadline && ask("PING") != std::optional<std::string>("+OK"))
            std::this_thread::sleep_for(20ms);
    }

    std::vector<std::string> loads() {
        std::lock_guard<std::mutex> lock(loads_mutex_);
        return loads_;
    }
    std::string log() const {
        std::ifstream in(folder_ / "tovo_app.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path folder_;
    remote_control_link link_;
    std::mutex loads_mutex_;
    std::vector<std::string> loads_;
    std::thread thread_;
};

TEST_F(RemoteControl, RequestTable) {
    start();
    const struct {
        std::string request;
        const char *reply;
        const char *loaded; // nullptr: nothing loaded
    } cases[] = {
        {"PING", "+OK", nullptr},
        {"PING\n", "-ERR", nullptr},
        {"ping", "-ERR", nullptr},
        {"", "-ERR", nullptr},
        {"OPENURL http://127.0.0.1:8080/blue.html", "+OK", "http://127.0.0.1:8080/blue.html"},
        {"OPENURLxyz http://127.0.0.1:8080/a", "+OK", "http://127.0.0.1:8080/a"},
        {"OPENURL https://198.51.100.5/x y", "+OK", "https://198.51.100.5/x y"},
        {"OPENURL", "-ERR", nullptr},
        {"OPENURL ", "+OK", nullptr}, // acknowledged, but nothing blanks the window
        {"OPENURL javascript:alert(1)", "-ERR", nullptr},
        {"OPENURL file:///etc/passwd", "-ERR", nullptr},
        {"OPENURL data:text/html,hi", "-ERR", nullptr},
        {"OPENURL http://127.0.0.1:8080/\nx", "-ERR", nullptr},
        {"openurl http://127.0.0.1:8080/", "-ERR", nullptr},
        {std::string(5000, 'P'), "-ERR", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        const std::size_t before = loads().size();
        EXPECT_EQ(ask(c.request, true), std::optional<std::string>(c.reply));
        const std::vector<std::string> after = loads();
        if (c.loaded == nullptr) {
            EXPECT_EQ(after.size(), before);
        } else {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), c.loaded);
        }
    }
    // Raw requests are logged with their control characters escaped.
    EXPECT_NE(log().find("PING\\n"), std::string::npos);
    EXPECT_NE(log().find("Remote ctrl: Requesting url http://127.0.0.1:8080/blue.html"),
              std::string::npos);
}

// A refused request's log line says why, and only the true reason.
TEST_F(RemoteControl, ARefusalIsLoggedWithItsReason) {
    start();
    const std::string line_end = "the request holds a line end";
    const std::string control = "a URL that holds control characters";
    const std::string scheme = "a URL that is not http or https";
    const struct {
        std::string request;
        const std::string &reason;
    } cases[] = {
        {"OPENURL http://127.0.0.1:8080/\n", line_end}, // echo ... | nc
        {"OPENURL http://127.0.0.1:8080/\r\n", line_end}, {"PING\n", line_end},
        {"OPENURL http://127.0.0.1:8080/\x7f", control},  {"OPENURL javascript:alert(1)", scheme},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const std::size_t before = log().size();
        EXPECT_EQ(ask(c.request, true), std::optional<std::string>("-ERR"));
        const std::string logged = log().substr(before);
        for (const std::string *reason : {&line_end, &control, &scheme})
            EXPECT_EQ(logged.find(*reason) != std::string::npos, reason == &c.reason)
                << *reason << " in " << logged;
    }
}

TEST_F(RemoteControl, LoggedRequestsShowNoPasswordAndAreCut) {
    start();
    const std::string url = "http://admin:s3cret@127.0.0.1:8080/frames?" + std::string(4000, 'q');
    EXPECT_EQ(ask("OPENURL " + url, true), std::optional<std::string>("+OK"));
    ASSERT_EQ(loads(), std::vector<std::string>{url}); // the page still gets the whole URL
    const std::string text = log();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    const std::string masked = "http://***@127.0.0.1:8080/frames?qqq";
    EXPECT_NE(text.find("OPENURL " + masked), std::string::npos);
    EXPECT_NE(text.find("Remote ctrl: Requesting url " + masked), std::string::npos);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LT(line.size(), 2200u) << line.substr(0, 100);
}

// However the URL is spelled, its password stays out of the log, whether it
// is loaded or refused.
TEST_F(RemoteControl, NoSpellingOfAUrlLogsItsPassword) {
    start();
    const struct {
        const char *url;
        bool loaded;
    } cases[] = {
        {"http:///admin:s3cret@127.0.0.1:8080/frames", true},
        {"http://\\admin:s3cret@127.0.0.1:8080/frames", true},
        {"http://admin:my s3cret@127.0.0.1:8080/frames", true},
        {"http:admin:s3cret@127.0.0.1:8080/frames", false},
        {"http:\\\\admin:s3cret@127.0.0.1:8080/frames", false},
        {"http://x,http://admin:s3cret@127.0.0.1:8080/frames", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t before = loads().size();
        EXPECT_EQ(ask(std::string("OPENURL ") + c.url, true),
                  std::optional<std::string>(c.loaded ? "+OK" : "-ERR"));
        EXPECT_EQ(loads().size(), before + (c.loaded ? 1 : 0));
    }
    const std::string text = log();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("Remote ctrl: Requesting url http:***@127.0.0.1:8080/frames"),
              std::string::npos);
}

TEST_F(RemoteControl, OpenUrlNeedsTheMainView) {
    {
        std::lock_guard<std::mutex> lock(link_.mutex);
        link_.main_view_present = false;
    }
    start();
    EXPECT_EQ(ask("OPENURL http://127.0.0.1:8080/", true), std::optional<std::string>("-ERR"));
    EXPECT_TRUE(loads().empty());
}

TEST_F(RemoteControl, SilentOrUnfinishedClientsCannotHoldThePort) {
    start();
    for (const std::string &request : {std::string(), std::string(512, 'x')}) {
        SCOPED_TRACE(request.size());
        const auto begin = clock_type::now();
        EXPECT_EQ(ask(request), std::optional<std::string>("-ERR"));
        const double took = std::chrono::duration<double>(clock_type::now() - begin).count();
        EXPECT_GE(took, 4.0);
        EXPECT_LT(took, 8.0);
        EXPECT_EQ(ask("PING", true), std::optional<std::string>("+OK"));
    }
}

// What a client that sends a whole request saw: the reply, and whether the
// connection was reset (while it was still sending or when it read).
struct exchange {
    std::string reply;
    bool reset = false;
};

exchange send_all_and_read(const std::string &request) {
    exchange seen;
    const int fd = connect_to(remote_control::port);
    if (fd < 0) {
        seen.reset = true;
        return seen;
    }
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            seen.reset = true;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0)
            seen.reset = true;
        if (n <= 0)
            break;
        seen.reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return seen;
}

TEST_F(RemoteControl, RequestsOverFourKibAreRefusedAndClosedCleanly) {
    start();
    const std::string open = "OPENURL http://127.0.0.1:8080/";
    for (const std::size_t size : {std::size_t{4097}, std::size_t{5000}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        const exchange seen = send_all_and_read(open + std::string(size - open.size(), 'a'));
        EXPECT_EQ(seen.reply, "-ERR");
        EXPECT_FALSE(seen.reset);
        EXPECT_TRUE(loads().empty()); // never a cut-short URL
    }
    // Exactly 4 KiB is still a request.
    EXPECT_EQ(send_all_and_read(open + std::string(4096 - open.size(), 'a')).reply, "+OK");
    EXPECT_EQ(ask("PING", true), std::optional<std::string>("+OK"));
}

TEST_F(RemoteControl, SigintEndsTheThreadAndClosesThePort) {
    start();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ask("SIGINT", true), std::optional<std::string>("+OK"));
    thread_.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // the log says it, not the terminal
    EXPECT_EQ(ask("PING"), std::nullopt);                  // refused
    EXPECT_NE(log().find("Remote ctrl: Exiting thread..."), std::string::npos);
}

TEST_F(RemoteControl, APortThatCannotBeOpenedIsRetriedWithGrowingPauses) {
    // Someone else holds the port when the thread starts.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(remote_control::port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    thread_ = std::thread([this] { remote_control::remote_control_thread(link_); });
    std::this_thread::sleep_for(4500ms);
    const std::string during = log();
    std::size_t failures = 0;
    for (std::size_t at = 0;
         (at = during.find("IPC server::get_request threw an exception.", at)) != std::string::npos;
         ++at)
        ++failures;
    // Pauses of 1, 2, 4 s: three tries at most in 4.5 s, never a spin.
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 3u);
    ::close(holder);
    // Once the port is free again the thread serves it (after its current pause).
    const auto deadline = clock_type::now() + 12s;
    std::optional<std::string> reply;
    while (clock_type::now() < deadline &&
           (reply = ask("PING", true)) != std::optional<std::string>("+OK"))
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reply, std::optional<std::string>("+OK"));
}

TEST(RemoteControlUrls, OnlyHttpAndHttpsWithoutControlCharacters) {
    const struct {
        const char *url;
        bool loadable;
    } cases[] = {
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://example.org/", true},
        {"http://", false},
        {"ftp://x/", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"http://x/\x7f", false},
        {"http://x/\r", false},
        {" http://x/", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(remote_control::url_is_loadable(c.url), c.loadable) << c.url;
}

} // namespace
