// CSocket over loopback inside the test's own network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <vector>

#include "driver/socket.h"
#include "tests/driver/driver_test_support.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length);
    return ntohs(sa.sin_port);
}

// A listening TCP socket on loopback; its port.
struct Listener {
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(kLoopback);
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        listen(fd, 4);
        port = local_port(fd);
    }
    ~Listener() { close(fd); }
    int fd;
    uint16_t port;
};

TEST(CSocket, DatagramSocketOnAnyAddressGetsAFreePort) {
    CSocket s;
    const int fd = s.Create(0, 0, CSocket::kDatagram, true, true);
    ASSERT_GE(fd, 0);
    EXPECT_NE(local_port(fd), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);

    const int other = s.Create(kLoopback, 0, CSocket::kDatagram, false, false);
    ASSERT_GE(other, 0);
    EXPECT_EQ(s.SendTo(other, "ping", 4, kLoopback, local_port(fd)), 4);
    ASSERT_EQ(CSocket::WaitReadable(fd, 1000), 1);
    char buffer[16];
    uint32_t sender = 0;
    EXPECT_EQ(s.RecvFrom(fd, buffer, sizeof buffer, &sender), 4);
    EXPECT_EQ(sender, kLoopback);
    EXPECT_EQ(s.RecvFrom(fd, buffer, sizeof buffer), -1); // nothing more, and no blocking
    s.Close(fd);
    s.Close(other);
}

int socket_option(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, SOL_SOCKET, option, &value, &length);
    return value;
}

// Address reuse is for a socket that must have its fixed port (a listener
// that restarts); on a socket bound to port 0 it would let the kernel hand out
// a port that another live socket still holds.
TEST(CSocket, AddressReuseOnlyWhereAFixedPortIsBound) {
    Listener listener;
    struct Case {
        const char *what;
        uint16_t port;
        int type;
        bool broadcast;
        int reuse;
    };
    const Case cases[] = {
        {"datagram, any port, broadcast", 0, CSocket::kDatagram, true, 0},
        {"datagram, any port", 0, CSocket::kDatagram, false, 0},
        {"datagram, fixed port", 47611, CSocket::kDatagram, true, 1},
        {"stream connection", listener.port, CSocket::kStream, false, 0},
    };
    CSocket s;
    for (const Case &c : cases) {
        const int fd = s.Create(kLoopback, c.port, c.type, c.broadcast, true);
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_EQ(socket_option(fd, SO_REUSEADDR) != 0, c.reuse != 0) << c.what;
        EXPECT_EQ(socket_option(fd, SO_BROADCAST) != 0, c.broadcast) << c.what;
        s.Close(fd);
    }
}

// Every socket bound to port 0 holds a port of its own while it lives, even
// when the kernel has only as many ports to hand out as there are sockets.
TEST(CSocket, LiveSocketsOnAnyPortNeverShareOne) {
    constexpr int kPorts = 8;
    tovo_test::EphemeralPortRange range(40100, 40100 + kPorts - 1);
    CSocket s;
    std::vector<int> sockets;
    std::set<uint16_t> ports;
    for (int i = 0; i < kPorts; ++i) {
        const int fd = s.Create(kLoopback, 0, CSocket::kDatagram, true, true);
        ASSERT_GE(fd, 0) << "socket " << i;
        sockets.push_back(fd);
        ports.insert(local_port(fd));
    }
    EXPECT_EQ(ports.size(), sockets.size());
    // One more finds no free port: a failure, never a shared port.
    EXPECT_EQ(s.Create(kLoopback, 0, CSocket::kDatagram, true, true), -1);
    for (const int fd : sockets)
        s.Close(fd);
}

TEST(CSocket, StreamConnectLeavesTheSocketNonBlocking) {
    Listener listener;
    CSocket s;
    const int fd = s.Create(kLoopback, listener.port, CSocket::kStream, false, false);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    const int accepted = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    EXPECT_EQ(s.Send(fd, "abc", 3), 3);
    char buffer[8] = {};
    bool timed_out = true;
    EXPECT_EQ(s.RecvWithTimeout(accepted, buffer, sizeof buffer, &timed_out), 3);
    EXPECT_FALSE(timed_out);
    close(accepted); // the peer goes away: the next receive reads 0
    EXPECT_EQ(s.RecvWithTimeout(fd, buffer, sizeof buffer, &timed_out), 0);
    EXPECT_EQ(s.Send(-1, "x", 1), -1);
    s.Close(fd);
}

TEST(CSocket, RefusedConnectionIsLoggedWithItsErrno) {
    tovo_test::CapturedLog log;
    uint16_t closed_port;
    {
        Listener gone;
        closed_port = gone.port;
    }
    CSocket s;
    EXPECT_EQ(s.Create(kLoopback, closed_port, CSocket::kStream, false, false), -1);
    EXPECT_TRUE(log.contains("Cannot connect. getsockopt returned errno 111"));
}

TEST(CSocket, ConnectToNobodyGivesUpAfterItsWait) {
    // An address on the test subnet that no interface holds: the connection
    // waits for an address resolution that never comes.
    // Resolution is made to keep trying for ten seconds, well past the wait.
    std::ofstream("/proc/sys/net/ipv4/neigh/tovo0/mcast_solicit") << "10";
    tovo_test::CapturedLog log;
    CSocket s;
    EXPECT_EQ(s.Create(0xC633644D /* 198.51.100.77 */, 23, CSocket::kStream, false, false), -1);
    EXPECT_TRUE(log.contains("select() timed out..."));
}

TEST(CSocket, ReceiveWithoutSocketFailsAtOnce) {
    CSocket s;
    char buffer[4];
    bool timed_out = true;
    EXPECT_EQ(s.RecvWithTimeout(-1, buffer, sizeof buffer, &timed_out), -1);
    EXPECT_FALSE(timed_out);
}

TEST(CSocket, ReceiveTimesOutAfterItsWait) {
    tovo_test::CapturedLog log;
    Listener listener;
    CSocket s;
    const int fd = s.Create(kLoopback, listener.port, CSocket::kStream, false, false);
    ASSERT_GE(fd, 0);
    char buffer[4];
    bool timed_out = false;
    EXPECT_EQ(s.RecvWithTimeout(fd, buffer, sizeof buffer, &timed_out), -1);
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(log.contains("Select has timed out, no data available"));
    s.Close(fd);
}

TEST(CSocket, WaitForDataNeverEndsBeforeItsTime) {
    CSocket s;
    const int fd = s.Create(kLoopback, 0, CSocket::kDatagram, false, true);
    ASSERT_GE(fd, 0);
    for (const int timeout_ms : {1, 2, 3, 7, 20}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CSocket::WaitReadable(fd, timeout_ms), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout_ms))
            << timeout_ms << " ms";
    }
    s.Close(fd);
}

} // namespace
