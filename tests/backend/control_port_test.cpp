// The control port of a running backend, spoken to over real sockets.
#include "tests/support/backend_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tovo_test::backend_process;

std::vector<std::string> log_messages(const std::string &log) {
    // Each line is "[YYYY-MM-DDTHH:MM:SS] message"; the prefix is 22 bytes.
    std::vector<std::string> messages;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        messages.push_back(line.size() >= 22 ? line.substr(22) : line);
    return messages;
}

// A raw client connection, for requests that arrive in pieces.
class control_client {
public:
    control_client() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(27027);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    ~control_client() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string &text) {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    void close_write_side() { ::shutdown(fd_, SHUT_WR); }
    // True once the server has taken everything sent so far off its socket:
    // it arrived (this side holds nothing unacknowledged) and the server read
    // it (its side's receive queue is empty, or it already answered). Both
    // from /proc/net/tcp, which shows this network namespace's sockets.
    bool server_read_everything(std::chrono::milliseconds timeout) {
        sockaddr_in own{};
        socklen_t length = sizeof own;
        if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&own), &length) != 0)
            return false;
        const unsigned own_port = ntohs(own.sin_port);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            bool sent = false;
            bool read = true; // also when the server's side is already gone
            std::ifstream table("/proc/net/tcp");
            std::string line;
            std::getline(table, line); // the heading
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues;
                fields >> slot >> local >> remote >> state >> queues;
                const auto port = [](const std::string &address) {
                    return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
                };
                const auto queue = [&queues](bool receive) {
                    const auto colon = queues.find(':');
                    return std::stoul(receive ? queues.substr(colon + 1) : queues.substr(0, colon),
                                      nullptr, 16);
                };
                if (port(local) == own_port && port(remote) == 27027)
                    sent = queue(false) == 0;
                if (port(local) == 27027 && port(remote) == own_port)
                    read = queue(true) == 0;
            }
            if ((sent && read) || reply_ready(0ms))
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // True when a reply (or the end of the connection) is ready within `timeout`.
    bool reply_ready(std::chrono::milliseconds timeout) {
        pollfd readable{fd_, POLLIN, 0};
        return ::poll(&readable, 1, static_cast<int>(timeout.count())) > 0;
    }
    std::string read_reply(std::chrono::milliseconds timeout = 10s) {
        std::string reply;
        char buffer[256];
        while (reply_ready(timeout)) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        return reply;
    }

private:
    int fd_;
    bool connected_ = false;
};

class BackendControlPort : public testing::Test {
protected:
    void SetUp() override {
        backend.start_and_wait();
        lines_at_start = log_messages(backend.read_log()).size();
    }
    // Log lines written since the test began (the service's threads may log
    // too, so tests look for their lines rather than at the last one).
    std::vector<std::string> new_messages() const {
        std::vector<std::string> messages = log_messages(backend.read_log());
        messages.erase(messages.begin(),
                       messages.begin() + static_cast<std::ptrdiff_t>(lines_at_start));
        return messages;
    }
    std::size_t count_new(const std::string &message) const {
        const std::vector<std::string> messages = new_messages();
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
    }
    backend_process backend;
    std::size_t lines_at_start = 0;
};

struct request_case {
    const char *name;
    std::string request;
    bool close_write_side;
    std::string reply;
    std::string logged;
};
void PrintTo(const request_case &c, std::ostream *os) {
    *os << c.name;
}

class BackendControlPortRequests : public BackendControlPort,
                                   public testing::WithParamInterface<request_case> {};

TEST_P(BackendControlPortRequests, AnswersExactlyAndLogsTheRequestOnce) {
    const request_case &c = GetParam();

    EXPECT_EQ(backend.control_request(c.request, c.close_write_side),
              std::optional<std::string>(c.reply));

    // The request is logged before it is answered: one line, control
    // characters escaped so it cannot forge a line of its own.
    EXPECT_EQ(count_new(c.logged), 1u) << backend.read_log();
    EXPECT_EQ(count_new("KTHXBAI!"), 0u);
    EXPECT_TRUE(backend.running());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackendControlPortRequests,
    testing::Values(request_case{"Ping", "PING", false, "+OK", "PING"},
                    request_case{"PingWithLineFeed", "PING\n", false, "-ERR", "PING\\n"},
                    request_case{"PingWithCrLf", "PING\r\n", false, "-ERR", "PING\\r\\n"},
                    request_case{"LowerCase", "ping", false, "-ERR", "ping"},
                    request_case{"Empty", "", true, "-ERR", ""},
                    request_case{"SigintWithSuffix", "SIGINTX", false, "-ERR", "SIGINTX"},
                    request_case{"ForgedLogLine", "PING\n[2026-01-01T00:00:00] KTHXBAI!", false,
                                 "-ERR", "PING\\n[2026-01-01T00:00:00] KTHXBAI!"},
                    request_case{"NulByte", std::string("PING\0", 5), false, "-ERR", "PING\\x00"}),
    [](const testing::TestParamInfo<request_case> &info) { return info.param.name; });

TEST_F(BackendControlPort, RequestShorterThanOneReadIsAnsweredAtOnce) {
    EXPECT_EQ(backend.control_request(std::string(511, 'x')), std::optional<std::string>("-ERR"));
}

TEST_F(BackendControlPort, RequestOfExactlyOneReadWaitsForMoreOrTheEnd) {
    control_client client;
    ASSERT_TRUE(client.connected());
    client.send(std::string(512, 'x'));
    EXPECT_FALSE(client.reply_ready(1s)) << "a full 512-byte read means more may follow";
    client.close_write_side();
    EXPECT_EQ(client.read_reply(), "-ERR");
}

TEST_F(BackendControlPort, RequestEndsWithItsFirstShortPiece) {
    control_client client;
    ASSERT_TRUE(client.connected());
    client.send("PI");
    // The rest follows only once the server has read the first piece; a
    // server that went on reading would then take "PING" whole.
    ASSERT_TRUE(client.server_read_everything(20s));
    client.send("NG");
    EXPECT_EQ(client.read_reply(), "-ERR");
    EXPECT_EQ(count_new("PI"), 1u);
}

TEST_F(BackendControlPort, OversizedRequestIsRefusedWithoutReadingItAll) {
    // The client never ends its request; the server stops reading past its cap.
    control_client client;
    ASSERT_TRUE(client.connected());
    client.send(std::string(64 * 1024, 'x'));
    EXPECT_EQ(client.read_reply(), "-ERR");
    EXPECT_EQ(backend.control_request("PING"), std::optional<std::string>("+OK"));
}

TEST_F(BackendControlPort, SilentClientCountsAsEmptyRequestAndDoesNotBlockTheServer) {
    control_client silent;
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(silent.read_reply(20s), "-ERR");
    EXPECT_EQ(count_new(""), 1u);
    EXPECT_EQ(backend.control_request("PING"), std::optional<std::string>("+OK"));
}

TEST_F(BackendControlPort, SilentClientsDoNotHoldUpTheOthers) {
    std::vector<std::unique_ptr<control_client>> silent;
    for (int i = 0; i < 10; ++i) {
        silent.push_back(std::make_unique<control_client>());
        ASSERT_TRUE(silent.back()->connected());
    }
    // Each silent one gets its own five seconds; the others are answered
    // meanwhile. A server that took one client at a time would answer the
    // PING only at the first silent one's deadline, 5 s after it connected;
    // 3 s leaves a loaded machine room and still fails on that.
    EXPECT_EQ(backend.control_request("PING", false, 3s), std::optional<std::string>("+OK"));
    control_client half_sent;
    half_sent.send(std::string(512, 'x')); // a full read: more may follow
    EXPECT_EQ(backend.control_request("PING", false, 3s), std::optional<std::string>("+OK"));
    EXPECT_EQ(silent.front()->read_reply(20s), "-ERR");
    EXPECT_EQ(backend.control_request("SIGINT", false, 3s), std::optional<std::string>("+OK"));
    EXPECT_EQ(backend.wait_for_exit(20s), std::optional<int>(0));
}

TEST_F(BackendControlPort, ClientGoneBeforeTheReplyDoesNotHurtTheBackend) {
    {
        control_client gone;
        ASSERT_TRUE(gone.connected());
        gone.send("PING");
    }
    EXPECT_EQ(backend.control_request("PING"), std::optional<std::string>("+OK"));
}

TEST_F(BackendControlPort, SigintStopsTheBackendInOrder) {
    EXPECT_EQ(backend.control_request("SIGINT"), std::optional<std::string>("+OK"));
    EXPECT_EQ(backend.wait_for_exit(20s), std::optional<int>(0));

    const std::vector<std::string> messages = log_messages(backend.read_log());
    const std::vector<std::string> expected = {
        "SIGINT",
        "Received SIGINT signal from port 27027, stopping all threads and exiting",
        "Waiting for threads to finish...",
        "Clearing thread pool...",
        "Saving data model...",
        "Stopping web server...",
        "KTHXBAI!"};
    // The stop lines come in this order; other lines (the service's own) may sit between them.
    auto at = messages.begin();
    for (const std::string &line : expected) {
        at = std::find(at, messages.end(), line);
        ASSERT_NE(at, messages.end()) << "missing or out of order: " << line << "\n"
                                      << backend.read_log();
    }
    EXPECT_FALSE(std::filesystem::exists(backend.pid_file()));
}

} // namespace
