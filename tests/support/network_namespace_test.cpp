/*
 * Checks that the namespace the tests run in holds only loopback and the veth pair, and that a UDP
 * broadcast sent from the host-side address reaches a listener bound to the wildcard address.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/network_namespace.h"

TEST(NetworkNamespace, HoldsOnlyLoopbackAndTheTestPair) {
    EXPECT_EQ(tovo_test::isolation_problem(), "");
}

TEST(NetworkNamespace, BroadcastFromHostSideReachesAWildcardListener) {
    int listener = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(6016);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // The listener is bound before anything is sent, so the datagram has a socket waiting for it.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);

    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    int on = 1;
    setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, tovo_test::host_side_address, &local.sin_addr);
    // Binding to the host-side address makes the broadcast leave from tovo0's address.
    ASSERT_EQ(bind(sender, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    sockaddr_in all{};
    all.sin_family = AF_INET;
    all.sin_port = htons(6016);
    all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ASSERT_EQ(sendto(sender, "hi", 2, 0, reinterpret_cast<sockaddr *>(&all), sizeof all), 2);

    // A 2 s receive timeout makes a lost datagram fail the test (recv returns -1) instead of
    // blocking forever.
    timeval tv{2, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8];
    EXPECT_EQ(recv(listener, buf, sizeof buf, 0), 2);
    close(sender);
    close(listener);
}
