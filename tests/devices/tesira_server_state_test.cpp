// What one Tesira server's exchanges, on all the connections to it, make of
// its state: when it counts as silent and what ends that.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "devices/tesira_server_state.h"

namespace {

using namespace std::chrono_literals;
using orv::tesira_server_state;
using clock_type = tesira_server_state::clock;

// Whether a new exchange would have to fail at once (another is under way).
bool refuses_exchanges(tesira_server_state &server) {
    return !server.begin_exchange().has_value();
}

// A server that hangs right after answering one more exchange: the exchanges
// asked just before that answer are left unanswered, and the first of them to
// time out finds the server quiet for most of its wait. The server counts as
// silent then, so the next amplifier's pass fails at once instead of waiting
// out a time-out of its own on a server that stopped answering.
TEST(TesiraServerState, AServerQuietSinceItsLastAnswerIsSilentAtTheFirstTimeOut) {
    const auto server = tesira_server_state::of("server state: hang after an answer");
    const auto busy = server->begin_exchange();
    ASSERT_TRUE(busy);
    const auto left_unanswered = clock_type::now();
    std::this_thread::sleep_for(20ms);
    server->answered(clock_type::now()); // another amplifier's exchange, asked later
    // The hang: at least as long as everything before it, however slowly
    // this machine ran that.
    const auto last_answer = clock_type::now();
    std::this_thread::sleep_for(
        std::max<clock_type::duration>(400ms, last_answer - left_unanswered));
    server->unanswered(left_unanswered);

    EXPECT_TRUE(refuses_exchanges(*server));
    EXPECT_TRUE(server->went_silent_after(left_unanswered));

    // An answer to an exchange asked after the server went quiet ends it.
    server->answered(clock_type::now());
    EXPECT_FALSE(refuses_exchanges(*server));
}

// One amplifier's block that leaves its command unanswered, while the server
// goes on answering the others, does not silence the server.
TEST(TesiraServerState, OneUnansweredExchangeAmongAnsweredOnesLeavesTheServerAnswering) {
    const auto server = tesira_server_state::of("server state: one block unanswered");
    const auto busy = server->begin_exchange();
    ASSERT_TRUE(busy);
    const auto left_unanswered = clock_type::now();
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(100ms);
        server->answered(clock_type::now());
    }
    server->unanswered(left_unanswered);

    EXPECT_FALSE(refuses_exchanges(*server));
    EXPECT_FALSE(server->went_silent_after(left_unanswered));
}

// An exchange left unanswered after everything asked before it was answered
// silences the server at once, and a late answer to something asked before
// the silence does not end it.
TEST(TesiraServerState, AnUnansweredExchangeAfterTheLastAnswerSilencesTheServer) {
    const auto server = tesira_server_state::of("server state: plain silence");
    const auto asked_before = clock_type::now();
    server->answered(asked_before);
    const auto busy = server->begin_exchange();
    ASSERT_TRUE(busy);
    std::this_thread::sleep_for(5ms);
    const auto left_unanswered = clock_type::now();
    server->unanswered(left_unanswered);
    EXPECT_TRUE(refuses_exchanges(*server));

    server->answered(asked_before); // what the server was still working on
    EXPECT_TRUE(refuses_exchanges(*server));
}

// Whether a server counts as silent, asked by its address (the monitoring
// lets the retries of a silent server's amplifiers take turns, and those of
// a server that answers run side by side): only while its state says so,
// and never for a server no client holds.
TEST(TesiraServerState, ASilentServerIsKnownByItsAddressWhileItIsSilent) {
    const std::string address = "server state: known by address";
    EXPECT_FALSE(tesira_server_state::counts_silent(address)) << "no client holds it";
    const auto server = tesira_server_state::of(address);
    EXPECT_FALSE(tesira_server_state::counts_silent(address));
    const auto asked = clock_type::now();
    {
        const auto turn = server->begin_exchange();
        ASSERT_TRUE(turn);
        server->unanswered(asked);
    }
    EXPECT_TRUE(tesira_server_state::counts_silent(address));
    EXPECT_FALSE(tesira_server_state::counts_silent(address + " (another)"));
    server->answered(clock_type::now());
    EXPECT_FALSE(tesira_server_state::counts_silent(address));
}

} // namespace
