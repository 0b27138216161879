// The control server on its own, in the test's own network namespace.
#include "common/control_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>

namespace {

TEST(ControlServer, OpeningLeavesTheThreadsSignalMaskAlone) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &blocked, nullptr), 0);

    control_server server(27027);
    ASSERT_GE(server.open(27027), 0);
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&after, SIGPIPE), 0);
    server.close();
}

} // namespace
