// The Tesira telnet client against the simulated server, over TCP inside the
// test's own network namespace.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "devices/tesira_basic.h"
#include "tests/devices/simulated_tesira_server.h"
#include "tests/driver/driver_test_support.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using orv::tesira_basic;
using orv::tesira_server_state;
using tovo_test::CapturedLog;
using tovo_test::SimulatedTesiraServer;
using tovo_test::TesiraServerBehaviour;
using clock_type = std::chrono::steady_clock;

// The client's answer to the server's default burst (DO 24, WILL 1).
const std::string kRefusals = "\xFF\xFC\x18\xFF\xFC\x01";

// Uses the steady clock, so a wall-clock change during a test cannot skew the durations the tests
// bound; the result is fractional seconds so limits like 7.5 can be compared directly.
double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Waits (bounded) until the server's unprompted text can be read by the
// client; it may already sit in the client's buffer, which ends the wait too.
void wait_until_sent_and_readable(const SimulatedTesiraServer &server, const tesira_basic &client) {
    // The 30 s cap keeps a server that never sends its unprompted text from hanging the test; the
    // loop polls the server's counter every 5 ms.
    const auto until = clock_type::now() + 30s;
    while (server.unsolicited_sent() == 0 && clock_type::now() < until)
        std::this_thread::sleep_for(5ms);
    // The poll result is ignored on purpose: either the bytes became readable within 2 s or the
    // wait simply ends, and the next command's discard step is what the caller then checks.
    pollfd p{client.socket_descriptor(), POLLIN, 0};
    poll(&p, 1, 2000);
}

// Pins the exact text the helpers put on the wire. Hex is lower case with a 0x prefix and no
// padding. A negative value prints as its 32-bit pattern, so -1 gives 0xffffffff.
TEST(TesiraCommandText, HelpersWriteTheWireForms) {
    struct HexCase {
        int value;
        const char *text;
    };
    for (const HexCase &c : std::vector<HexCase>{{0, "0x0"},
                                                 {4, "0x4"},
                                                 {0x20000, "0x20000"},
                                                 {0x50007, "0x50007"},
                                                 {0x200045, "0x200045"},
                                                 {-1, "0xffffffff"}})
        EXPECT_EQ(tesira_basic::to_hex_string(c.value), c.text);

    // An empty list gives an empty string and no stray blank. 4294967295u shows words up to the
    // unsigned 32-bit maximum print as unsigned decimals.
    EXPECT_EQ(tesira_basic::join_with_spaces({}), "");
    EXPECT_EQ(tesira_basic::join_with_spaces({7000}), "7000");
    EXPECT_EQ(tesira_basic::join_with_spaces({7000, 7500, 4294967295u}), "7000 7500 4294967295");

    struct TagCase {
        const char *tag;
        const char *sent;
    };
    // Tags are wrapped in double quotes, even a single "-". An empty tag, or one of blanks only,
    // is passed through unquoted, which is why the commands built from such tags below start with
    // that bare text.
    for (const TagCase &c : std::vector<TagCase>{{"Amp1", "\"Amp1\""},
                                                 {"Amp 1", "\"Amp 1\""},
                                                 {"", ""},
                                                 {" \t", " \t"},
                                                 {"-", "\"-\""}})
        EXPECT_EQ(tesira_basic::quote_instance_tag(c.tag), c.sent) << c.tag;
}

// Ordinary text, inner blanks and tabs, multi-byte UTF-8 and the empty string are accepted. A
// double quote, CR, LF, NUL, other control bytes, DEL and a lone 0xff byte are rejected. The NUL
// case is built with an explicit length of 3 so the string keeps its terminator byte and its last
// character.
TEST(TesiraCommandText, TextThatWouldChangeTheCommandLineIsUnsafe) {
    for (const std::string text : {"Amp1", "Amp 1", "a\tb", "Grüße", ""})
        EXPECT_TRUE(tesira_basic::is_safe_command_text(text)) << text;
    for (const std::string &text :
         {std::string("Amp\"1"), std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3),
          std::string("a\x01"), std::string("a\x7f"), std::string("a\xff")})
        EXPECT_FALSE(tesira_basic::is_safe_command_text(text));
}

// The default server needs no password, so the constructor alone connects, answers the option
// burst and counts as logged in. login_requested stays false because no prompt was seen.
// received(0) holds every byte the first connection got, so it proves nothing but the refusals was
// sent.
TEST(TesiraClient, RefusesEveryOptionAndLogsInWithoutDialogue) {
    CapturedLog log;
    SimulatedTesiraServer server;
    tesira_basic client(server.address());
    EXPECT_TRUE(client.logged_in());
    EXPECT_FALSE(client.login_requested());
    EXPECT_NE(client.local_port(), 0u);
    EXPECT_EQ(server.received(0), kRefusals);
    EXPECT_TRUE(log.contains("Managed to connect to tesira as user "));
}

// However the server's options and greeting arrive, the client refuses each
// option once and sees the whole greeting.
TEST(TesiraClient, GreetingsInEveryShapeLogIn) {
    // Each case shapes the server's opening: the option bursts it writes, whether options and
    // greeting share one write, and whether the greeting starts with a line end. refusals is the
    // exact byte string the client must answer with.
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> bursts;
        bool coalesce;
        bool leading_line_end;
        std::string refusals;
    };
    // In the last case the server sends one option in a first write and two more, with different
    // verbs, in a second. The client still answers each with the same refusal verb plus the option
    // number, giving nine bytes in the order the options arrived.
    const std::vector<Case> cases{
        {"default", {{0xFF, 0xFD, 0x18, 0xFF, 0xFB, 0x01}}, false, true, kRefusals},
        {"coalesced", {{0xFF, 0xFD, 0x18, 0xFF, 0xFB, 0x01}}, true, true, kRefusals},
        {"no leading line end", {{0xFF, 0xFD, 0x18}}, false, false, "\xFF\xFC\x18"},
        {"coalesced, no line end", {{0xFF, 0xFD, 0x18}}, true, false, "\xFF\xFC\x18"},
        {"no options", {}, false, false, ""},
        {"two bursts, every verb",
         {{0xFF, 0xFB, 0x03}, {0xFF, 0xFC, 0x05, 0xFF, 0xFE, 0x06}},
         false,
         true,
         "\xFF\xFC\x03\xFF\xFC\x05\xFF\xFC\x06"},
    };
    for (const Case &c : cases) {
        TesiraServerBehaviour behaviour;
        behaviour.option_bursts = c.bursts;
        behaviour.coalesce_options_and_greeting = c.coalesce;
        behaviour.leading_line_end = c.leading_line_end;
        SimulatedTesiraServer server(behaviour);
        const auto start = clock_type::now();
        tesira_basic client(server.address());
        EXPECT_TRUE(client.logged_in()) << c.name;
        // Two seconds is far below any read time-out, so this fails if some shape of greeting
        // makes the client wait for a deadline instead of seeing the greeting end.
        EXPECT_LT(seconds_since(start), 2.0) << c.name;
        std::string reply;
        EXPECT_EQ(client.get("Amp1", "ampName", reply), 0) << c.name;
        // The command line must follow the refusals directly. Any repeated or missing refusal, or
        // other bytes in between, breaks the comparison. Note the blank before CR LF in a get.
        EXPECT_EQ(server.received(0), c.refusals + "\"Amp1\" get ampName \r\n") << c.name;
    }
}

// A server that only sends option requests, 1000 of them, 3000 bytes, with option numbers cycling
// through 0 to 39, so each appears 25 times.
TEST(TesiraClient, AServerThatOnlyNegotiatesIsLeft) {
    TesiraServerBehaviour behaviour;
    std::vector<uint8_t> flood;
    for (int i = 0; i < 1000; ++i)
        flood.insert(flood.end(), {0xFF, 0xFD, static_cast<uint8_t>(i % 40)});
    behaviour.option_bursts = {flood};
    SimulatedTesiraServer server(behaviour);
    const auto start = clock_type::now();
    tesira_basic client(server.address());
    // The client must give up quickly rather than read the whole flood.
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_FALSE(client.logged_in());
    EXPECT_EQ(client.socket_descriptor(), -1); // so the next ensure_connected may try again
    // With 3 bytes per refusal, fewer than 900 bytes means fewer than 300 of the 1000 requests
    // were answered, so the client stops refusing instead of replying to each one.
    EXPECT_LT(server.received(0).size(), 3 * 300u);
}

// Each case pairs a client call with the exact line the server must receive and the call's result.
// Results seen across this file are 0 for a success reply, 1 for an error reply and -1 when no
// reply was taken.
TEST(TesiraClient, SendsExactCommandBytes) {
    SimulatedTesiraServer server;
    tesira_basic client(server.address());
    ASSERT_TRUE(client.logged_in());
    struct Case {
        std::function<int(std::string &)> send;
        std::string line;
        int result;
    };
    const std::vector<Case> cases{
        {[&](std::string &r) { return client.get("Amp1", "ampName", r); },
         "\"Amp1\" get ampName \r\n", 0},
        {[&](std::string &r) { return client.get("Amp1", "mute 2", r); },
         "\"Amp1\" get mute 2 \r\n", 0},
        {[&](std::string &r) { return client.set("Amp1", "mute 2", "true", r); },
         "\"Amp1\" set mute 2 true\r\n", 0},
        {[&](std::string &r) { return client.set("Amp1", "ampPower", "false", r); },
         "\"Amp1\" set ampPower false\r\n", 0},
        {[&](std::string &r) { return client.peek("Amp1", 0x50007, 2, r); },
         "\"Amp1\" peek 0x50007 2\r\n", 0},
        {[&](std::string &r) { return client.peek("Amp1", 0, 1, r); }, "\"Amp1\" peek 0x0 1\r\n",
         0},
        {[&](std::string &r) {
             // Poke sends the address in hex and the words bracketed and joined by blanks. The
             // server's store later shows them at index 7 and 8 of words("Amp1", 5), one after the
             // other.
             return client.poke("Amp1", 0x50007, {7000, 7500}, r);
         },
         "\"Amp1\" poke 0x50007 [7000 7500]\r\n", 0},
        {[&](std::string &r) { return client.peek("", 4, 1, r); }, " peek 0x4 1\r\n", 1},
        {[&](std::string &r) { return client.set(" \t", "ampPower", "true", r); },
         " \t set ampPower true\r\n", 1},
    };
    // Lines are appended in call order after the opening refusals. The single comparison below
    // thus also proves no command sent extra bytes or was sent twice.
    std::string expected = kRefusals;
    for (const Case &c : cases) {
        std::string reply;
        EXPECT_EQ(c.send(reply), c.result) << c.line;
        expected += c.line;
    }
    // An empty tag gives " peek 0x4 1", and a blank-only tag is sent bare. The server answers both
    // with an error, hence result 1.
    EXPECT_EQ(server.received(0), expected);
    // The store saw the writes.
    EXPECT_EQ(server.attribute("Amp1", "mute 2"), "true");
    EXPECT_EQ(server.words("Amp1", 5)[7], 7000u);
    EXPECT_EQ(server.words("Amp1", 5)[8], 7500u);
}

// Unsafe text in any argument position makes all four commands return -1 before anything is
// written, and leaves the reply string alone. The second entry would smuggle a whole extra set
// command behind a CR LF.
TEST(TesiraClient, RefusesUnsafeTagsAndValuesWithoutSendingAnything) {
    CapturedLog log;
    SimulatedTesiraServer server;
    tesira_basic client(server.address());
    ASSERT_TRUE(client.logged_in());
    // The length argument keeps the trailing NUL that a plain literal would lose.
    const std::vector<std::string> unsafe{"Amp\"1", "Amp1\r\n\"Amp1\" set ampPower false",
                                          std::string("Amp\0", 4), "Amp\x01", "Amp\xff"};
    for (const std::string &text : unsafe) {
        std::string reply = "untouched";
        EXPECT_EQ(client.get(text, "ampName", reply), -1);
        EXPECT_EQ(client.set("Amp1", "ampPower", text, reply), -1);
        EXPECT_EQ(client.set("Amp1", text, "true", reply), -1);
        EXPECT_EQ(client.peek(text, 4, 1, reply), -1);
        EXPECT_EQ(client.poke(text, 4, {1}, reply), -1);
        EXPECT_EQ(reply, "untouched");
    }
    std::string reply;
    // A normal get afterwards shows the stream was never touched. The server got only refusals and
    // this one line, on the first connection. ampPower is still true, so the smuggled set never
    // reached the store.
    EXPECT_EQ(client.get("Amp1", "ampPower", reply), 0);
    EXPECT_EQ(server.received(0), kRefusals + "\"Amp1\" get ampPower \r\n");
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(server.attribute("Amp1", "ampPower"), "true");
}

// The reply text is the line after the marker without its line feed, however
// the line is cut into segments and whatever precedes it.
TEST(TesiraClient, ReadsWholeReplyLines) {
    // fault adjusts the simulator, reply is the raw bytes scripted for the get, and text is the
    // expected reply string. That string starts after the leading '+' or '-' and keeps the CR but
    // not the LF. A '-' reply gives result 1.
    struct Case {
        const char *name;
        std::function<void(TesiraServerBehaviour &)> fault;
        std::string reply;
        int result;
        std::string text;
    };
    // In "lines before the marker" a '-' and a '+' inside an earlier line are not taken as the
    // marker. In the echo case the echoed command holds the dash of "Amp-1", which must not be
    // taken as one either.
    const std::vector<Case> cases{
        {"plain", [](TesiraServerBehaviour &) {}, "+OK \"value\":\"Main Amp\"\r\n", 0,
         "OK \"value\":\"Main Amp\"\r"},
        {"error", [](TesiraServerBehaviour &) {}, "-ERR address not found\r\n", 1,
         "ERR address not found\r"},
        {"split", [](TesiraServerBehaviour &b) { b.split_reply_ms = 100; },
         "+OK \"value\":\"Main Amp\"\r\n", 0, "OK \"value\":\"Main Amp\"\r"},
        {"option before marker", [](TesiraServerBehaviour &b) { b.iac_in_reply_at = 0; },
         "+OK \"value\":true\r\n", 0, "OK \"value\":true\r"},
        {"option inside text", [](TesiraServerBehaviour &b) { b.iac_in_reply_at = 6; },
         "+OK \"value\":true\r\n", 0, "OK \"value\":true\r"},
        {"lines before the marker", [](TesiraServerBehaviour &) {},
         "\r\nnoise - and + inside\r\n+OK x\r\n", 0, "OK x\r"},
        {"echoed command with a dash in its tag", [](TesiraServerBehaviour &b) { b.echo = true; },
         "+OK \"value\":true\r\n", 0, "OK \"value\":true\r"},
    };
    for (const Case &c : cases) {
        TesiraServerBehaviour behaviour;
        c.fault(behaviour);
        // Scripted replies are keyed by the command line without its CR LF; get lines keep their
        // trailing blank.
        behaviour.scripted_replies["\"Amp-1\" get ampPower "] = c.reply;
        SimulatedTesiraServer server(behaviour);
        tesira_basic client(server.address());
        ASSERT_TRUE(client.logged_in()) << c.name;
        std::string reply;
        EXPECT_EQ(client.get("Amp-1", "ampPower", reply), c.result) << c.name;
        EXPECT_EQ(reply, c.text) << c.name;
        // The stream stays in step: the next command gets its own reply.
        EXPECT_EQ(client.peek("Amp1", 4, 1, reply), 0) << c.name;
        EXPECT_EQ(reply, "OK \"value\":[19]\r") << c.name;
        EXPECT_EQ(server.connection_count(), 1u) << c.name;
    }
}

// The server slips an option request into the reply at byte 3. The reply text must come out clean.
// The refusal goes out right after the command that was being answered and before the next one, as
// received(0) shows.
TEST(TesiraClient, RefusesOptionsInTheMiddleOfAReply) {
    CapturedLog log;
    TesiraServerBehaviour behaviour;
    behaviour.iac_in_reply_at = 3;
    SimulatedTesiraServer server(behaviour);
    tesira_basic client(server.address());
    std::string reply;
    EXPECT_EQ(client.get("Amp1", "ampPower", reply), 0);
    EXPECT_EQ(reply, "OK \"value\":true\r");
    // -1 switches the injection off, so the peek's reply arrives unchanged.
    server.change_behaviour([](TesiraServerBehaviour &b) { b.iac_in_reply_at = -1; });
    EXPECT_EQ(client.peek("Amp1", 4, 1, reply), 0);
    EXPECT_EQ(server.received(0),
              kRefusals + "\"Amp1\" get ampPower \r\n\xFF\xFC\x01\"Amp1\" peek 0x4 1\r\n");
    // Log lines for a connection are prefixed with its local port, which is why the expected text
    // is built from local_port().
    const std::string lport = std::to_string(client.local_port());
    EXPECT_TRUE(
        log.contains("(lport: " + lport +
                     ")tesira server wanted negotiate: (opt: 1 verb: 251) replying wont..."));
}

// Text the server sends unasked (a notice, a second reply line) is dropped
// before the next command goes out, and logged, so every reply stays with
// the command it answers.
TEST(TesiraClient, UnpromptedTextNeverShiftsARepliesOntoAnotherCommand) {
    const std::string first = "\"Amp1\" get ampName "; // the blank before CR LF
    struct Case {
        const char *name;
        std::function<void(TesiraServerBehaviour &)> server;
        std::string logged;
    };
    // The expected log text shows CR and LF written as escapes. In the flood case the line is '+'
    // plus 5000 x plus CR LF, 5003 bytes. The log keeps '+' and 2047 x, 2048 characters, then "...
    // (5003 bytes)".
    const std::vector<Case> cases{
        {"a second reply line in the reply's own write",
         [&](TesiraServerBehaviour &b) {
             b.scripted_replies[first] =
                 "+OK \"value\":\"Main Amp\"\r\n+OK \"value\":\"stray\"\r\n";
         },
         "+OK \"value\":\"stray\"\\r\\n"},
        {"an error line of its own",
         [&](TesiraServerBehaviour &b) { b.unsolicited_after[first] = "-ERR session notice\r\n"; },
         "-ERR session notice\\r\\n"},
        {"a success line of its own",
         [&](TesiraServerBehaviour &b) { b.unsolicited_after[first] = "+OK \"value\":[77]\r\n"; },
         "+OK \"value\":[77]\\r\\n"},
        {"a flood, logged in part",
         [&](TesiraServerBehaviour &b) {
             b.unsolicited_after[first] = "+" + std::string(5000, 'x') + "\r\n";
         },
         "+" + std::string(2047, 'x') + "... (5003 bytes)"},
    };
    for (const Case &c : cases) {
        CapturedLog log;
        TesiraServerBehaviour behaviour;
        c.server(behaviour);
        SimulatedTesiraServer server(behaviour);
        tesira_basic client(server.address());
        std::string reply;
        EXPECT_EQ(client.get("Amp1", "ampName", reply), 0) << c.name;
        EXPECT_EQ(reply, "OK \"value\":\"Main Amp\"\r") << c.name;
        // Only text sent in a write of its own needs the wait. In the first case the stray line
        // came in the reply's own write and is already buffered.
        if (!behaviour.unsolicited_after.empty())
            wait_until_sent_and_readable(server, client);
        // The peek must get its own [19] reply; if the stray line were read as its answer, it and
        // the get after it would both be answered wrongly.
        EXPECT_EQ(client.peek("Amp1", 4, 1, reply), 0) << c.name;
        EXPECT_EQ(reply, "OK \"value\":[19]\r") << c.name;
        EXPECT_EQ(client.get("Amp1", "ampPower", reply), 0) << c.name;
        EXPECT_EQ(reply, "OK \"value\":true\r") << c.name;
        EXPECT_EQ(server.connection_count(), 1u) << c.name;
        // The discard happens on the same connection, without a reconnect, and is logged with the
        // connection's port.
        EXPECT_TRUE(log.contains("(lport: " + std::to_string(client.local_port()) +
                                 ")unread server output discarded: " + c.logged))
            << c.name;
    }
}

// However slowly the server hands out its bytes, a command ends at its one
// deadline and its connection is dropped, as after a time-out; the next
// command opens a new one.
TEST(TesiraClient, ACommandEndsAtItsDeadlineHoweverSlowlyTheServerTrickles) {
    // Set and peek lines have no trailing blank, unlike get.
    const std::string peek = "\"Amp1\" peek 0x4 1";
    struct Case {
        const char *name;
        std::string reply;
    };
    // 150 bytes, 60 ms apart: 9 s if the client read on to the end.
    const std::vector<Case> cases{
        {"a trickled reply line", "+OK \"value\":[19]" + std::string(130, ' ') + "\r\n"},
        {"trickled noise before the marker", std::string(140, '.') + "\r\n+OK [19]\r\n"},
    };
    for (const Case &c : cases) {
        TesiraServerBehaviour behaviour;
        behaviour.trickle_reply_ms = 60;
        behaviour.scripted_replies[peek] = c.reply;
        SimulatedTesiraServer server(behaviour);
        tesira_basic client(server.address());
        // The first limit is the 0.5 s command deadline the comment below relies on.
        client.set_command_limits({500ms, 1s});
        std::string reply = "untouched";
        const auto start = clock_type::now();
        EXPECT_EQ(client.peek("Amp1", 4, 1, reply), -1) << c.name;
        // The deadline is 0.5 s; the fault takes 9 s: 5 s of margin for a busy machine.
        EXPECT_LT(seconds_since(start), 5.0) << c.name;
        EXPECT_EQ(reply, "untouched") << c.name;
        // The failed command closes its connection but does not open a new one.
        EXPECT_EQ(server.connection_count(), 1u) << c.name << ": dropped, not re-opened yet";
        EXPECT_FALSE(client.logged_in()) << c.name;
        // Resetting to the default behaviour stops the trickle, so the next peek must open a fresh
        // connection and get a normal reply.
        server.change_behaviour([](TesiraServerBehaviour &b) { b = TesiraServerBehaviour{}; });
        EXPECT_EQ(client.peek("Amp1", 4, 1, reply), 0) << c.name;
        EXPECT_EQ(reply, "OK \"value\":[19]\r") << c.name;
    }
}

// A command's log lines go out with its reply; one whose reply is slow to
// come is in the log while the client still waits, before its reply line.
TEST(TesiraClient, ACommandWaitingForItsReplyIsInTheLogAlready) {
    // A thread runs the get while the main thread checks the log every 10 ms. logged_while_waiting
    // is set only if the command line shows up before the call returns. With a prompt reply that
    // race may be lost, so only the slow cases assert it.
    struct Case {
        const char *name;
        std::function<void(TesiraServerBehaviour &)> slow;
    };
    const std::vector<Case> cases{
        {"prompt reply", [](TesiraServerBehaviour &) {}},
        {"the whole reply late", [](TesiraServerBehaviour &b) { b.reply_delay_ms = 3000; }},
        {"the reply line late after its marker",
         [](TesiraServerBehaviour &b) { b.split_reply_ms = 3000; }},
    };
    for (const Case &c : cases) {
        CapturedLog log;
        TesiraServerBehaviour behaviour;
        c.slow(behaviour);
        SimulatedTesiraServer server(behaviour);
        tesira_basic client(server.address());
        const std::string lport = std::to_string(client.local_port());
        const std::string command = "(lport: " + lport + ")\"Amp1\" get ampName \\r\\n";
        const std::string reply_line = "(resp lport: " + lport + ")OK \"value\":\"Main Amp\"\\r";
        // done is atomic because the caller thread writes it while this thread reads it. result
        // starts at -2 so a call that never finished is told apart from every real result.
        std::atomic<bool> done{false};
        int result = -2;
        std::string reply;
        std::thread caller([&] {
            result = client.get("Amp1", "ampName", reply);
            done = true;
        });
        bool logged_while_waiting = false;
        while (!done && !logged_while_waiting) {
            // done is read again after the log check so a command logged just as the call returned
            // does not count as logged while waiting.
            logged_while_waiting = log.contains(command) && !done;
            std::this_thread::sleep_for(10ms);
        }
        caller.join();
        EXPECT_EQ(result, 0) << c.name;
        if (behaviour.reply_delay_ms != 0 || behaviour.split_reply_ms != 0) {
            EXPECT_TRUE(logged_while_waiting) << c.name;
        }
        const std::string text = log.text();
        // The command line is logged with "(lport: N)" and the reply with "(resp lport: N)". Its
        // position must come before the reply's, whatever the timing.
        ASSERT_NE(text.find(command), std::string::npos) << c.name << text;
        EXPECT_LT(text.find(command), text.find(reply_line)) << c.name << text;
        EXPECT_EQ(server.connection_count(), 1u) << c.name;
    }
}

// The server's words after the credentials are tested in a fixed order on
// all the text it sent: "Welcome" first, then "incorrect", then a new prompt.
TEST(TesiraClient, LoginVerdictsFollowTheOrderOfTests) {
    // writes are the server's separate writes after the password. Since "Welcome" is tested first
    // on all the text received, an earlier "incorrect" or a login-like "Last login:" line does not
    // refuse a login that was welcomed. The cut case delays its second write by 100 ms.
    const std::string welcome = "Welcome to the Tesira Text Protocol Server...\r\n";
    struct Case {
        const char *name;
        std::vector<std::string> writes;
        bool logged_in;
    };
    const std::vector<Case> cases{
        {"incorrect, then welcome, in one write",
         {"\r\nThe last attempt was incorrect\r\n" + welcome},
         true},
        {"last login before the welcome, in one write",
         {"\r\nLast login: Mon Dec 14 23:00:01 from 198.51.100.1\r\n" + welcome},
         true},
        {"last login, then the welcome, in two writes",
         {"\r\nLast login: Mon Dec 14 23:00:01 from 198.51.100.1\r\n", welcome},
         true},
        {"last login cut after its keyword, the rest 100 ms later",
         {"\r\nLast login:", " Mon Dec 14 23:00:01 from 198.51.100.1\r\n" + welcome},
         true},
        {"incorrect alone", {"\r\nLogin incorrect\r\n"}, false},
    };
    for (const Case &c : cases) {
        SimulatedTesiraServer server;
        tesira_basic client(server.address());
        // The client is first connected to a server that asks nothing. Only set_login's reconnect
        // meets the prompt, so the login dialogue is on connection index 1.
        server.change_behaviour([&](TesiraServerBehaviour &b) {
            b.require_login = true;
            b.welcome_writes = c.writes;
        });
        const auto start = clock_type::now();
        client.set_login("admin", "secret");
        EXPECT_LT(seconds_since(start), 7.0) << c.name; // no verdict would take 8 s
        EXPECT_EQ(client.logged_in(), c.logged_in) << c.name;
        // Waits for the server to register the second connection before its bytes are read.
        ASSERT_TRUE(server.wait_for_connections(2, 1s)) << c.name;
        // The credentials went out once, and nothing else.
        EXPECT_EQ(server.received(1), kRefusals + "admin\rsecret\r") << c.name;
        if (!c.logged_in)
            continue;
        std::string reply;
        EXPECT_EQ(client.get("Amp1", "ampName", reply), 0) << c.name;
        // The server records each command line it parses. Exactly one shows no dialogue bytes were
        // taken as a command.
        EXPECT_EQ(server.commands(), std::vector<std::string>{"\"Amp1\" get ampName "}) << c.name;
    }
}

// After a refused login login_requested is true. Reconnecting to a server that closes right after
// the options must clear it and leave no socket, so the flag describes the connection just
// attempted.
TEST(TesiraClient, AConnectionDroppedDuringNegotiationLeavesNoLoginRequest) {
    SimulatedTesiraServer server;
    tesira_basic client(server.address());
    server.change_behaviour([](TesiraServerBehaviour &b) { b.require_login = true; });
    client.set_login("admin", "wrong");
    ASSERT_TRUE(client.login_requested());
    server.change_behaviour([](TesiraServerBehaviour &b) { b.close_after_options = true; });
    client.close_and_reconnect();
    EXPECT_EQ(client.socket_descriptor(), -1);
    EXPECT_FALSE(client.login_requested());
    EXPECT_FALSE(client.logged_in());
}

// A login stored for the server answers its prompt on the first connection;
// without one the dialogue ends at the prompt instead of waiting on.
TEST(TesiraClient, StoredLoginsAnswerThePromptAtOnce) {
    // stored_login gets the banner and may offer credentials; login_wanted is told whether a login
    // was refused.
    struct Case {
        const char *name;
        std::optional<orv::tesira_credentials> stored;
        bool logged_in;
        std::string sent;
    };
    // asked is expected once when the login works or none is stored, and twice after a refusal, a
    // second ask at the new prompt. In the refused case "admin\rold\r" is still sent only once.
    // All of this happens on the first connection.
    const std::vector<Case> cases{
        {"stored", orv::tesira_credentials{"admin", "secret"}, true, "admin\rsecret\r"},
        {"stored, refused", orv::tesira_credentials{"admin", "old"}, false, "admin\rold\r"},
        {"none stored", std::nullopt, false, ""},
    };
    for (const Case &c : cases) {
        TesiraServerBehaviour behaviour;
        behaviour.require_login = true;
        SimulatedTesiraServer server(behaviour);
        std::vector<std::string> asked;
        int refusals_heard = 0;
        orv::tesira_login_hooks hooks;
        hooks.stored_login = [&](const std::string &banner) {
            asked.push_back(banner);
            return c.stored;
        };
        hooks.login_wanted = [&](bool) { ++refusals_heard; };
        const auto start = clock_type::now();
        tesira_basic client(server.address(), hooks);
        // Waiting on after the prompt would take 8 s; 7 s allow for a busy machine.
        EXPECT_LT(seconds_since(start), 7.0) << c.name;
        EXPECT_EQ(client.logged_in(), c.logged_in) << c.name;
        EXPECT_TRUE(client.login_requested()) << c.name;
        // Asked at the prompt; after a refusal once more, whether another
        // login waits to be offered.
        EXPECT_EQ(asked,
                  std::vector<std::string>(c.logged_in || !c.stored ? 1 : 2, "\r\nTesiraSim\r"))
            << c.name;
        EXPECT_EQ(server.connection_count(), 1u) << c.name;
        EXPECT_EQ(server.received(0), kRefusals + c.sent) << c.name;
        EXPECT_EQ(refusals_heard, 0) << c.name; // the device's maker hears of these itself
    }

    // Credentials handed over, even without a password, are never swapped for
    // the stored ones.
    TesiraServerBehaviour behaviour;
    behaviour.require_login = true;
    SimulatedTesiraServer server(behaviour);
    int asked = 0;
    orv::tesira_login_hooks hooks;
    hooks.stored_login = [&](const std::string &) {
        ++asked;
        return std::optional<orv::tesira_credentials>(orv::tesira_credentials{"admin", "secret"});
    };
    tesira_basic client(server.address(), hooks);
    ASSERT_TRUE(client.logged_in());
    client.set_login("admin", "");
    EXPECT_FALSE(client.logged_in());
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(server.wait_for_connections(2, 1s));
    EXPECT_EQ(server.received(1), kRefusals);
}

// A server that asks for a login the client cannot give is reported when the
// client re-opens a connection by itself (not when someone has just handed
// credentials over): credentials that stop working, and a server that asks
// where it did not, or comes back asking, with no login stored for it.
TEST(TesiraClient, ALoginWantedOnAReopenedConnectionIsReported) {
    // Collects each login_wanted argument in order. The hooks capture this, so each block declares
    // the collector before the client, which is then destroyed first.
    struct heard {
        std::vector<bool> refused;
        orv::tesira_login_hooks hooks() {
            orv::tesira_login_hooks hooks;
            hooks.login_wanted = [this](bool was_refused) { refused.push_back(was_refused); };
            return hooks;
        }
    };
    std::string reply;
    {
        SCOPED_TRACE("the login in use refused");
        TesiraServerBehaviour behaviour;
        behaviour.require_login = true;
        SimulatedTesiraServer server(behaviour);
        heard wanted;
        tesira_basic client(server.address(), wanted.hooks());
        client.set_login("admin", "secret");
        ASSERT_TRUE(client.logged_in());

        // The password changes and the connections are dropped. The set fails on the lost
        // connection, and the client's own reconnect with the old password is refused and reported
        // once, with true.
        server.change_behaviour([](TesiraServerBehaviour &b) { b.password = "changed"; });
        server.drop_connections();
        EXPECT_EQ(client.set("Amp1", "ampPower", "false", reply), -1);
        EXPECT_FALSE(client.logged_in());
        EXPECT_TRUE(client.login_requested());
        EXPECT_EQ(wanted.refused, std::vector<bool>{true});

        // Credentials handed over by a caller are not reported, refused or not, so the count stays
        // at one.
        client.set_login("admin", "still wrong");
        EXPECT_EQ(wanted.refused.size(), 1u);
        client.set_login("admin", "changed");
        EXPECT_TRUE(client.logged_in());
    }
    {
        SCOPED_TRACE("a server that starts asking");
        SimulatedTesiraServer server;
        heard wanted;
        tesira_basic client(server.address(), wanted.hooks());
        ASSERT_TRUE(client.logged_in());
        // A server that starts asking after a password-free login is reported with false, since no
        // login was refused.
        server.change_behaviour([](TesiraServerBehaviour &b) { b.require_login = true; });
        server.drop_connections();
        EXPECT_EQ(client.set("Amp1", "ampPower", "false", reply), -1);
        EXPECT_TRUE(client.login_requested());
        EXPECT_EQ(wanted.refused, std::vector<bool>{false});
    }
    {
        SCOPED_TRACE("a server that comes back asking");
        heard wanted;
        // Nothing listens yet, so construction leaves no socket. The server started afterwards
        // asks for a login, and the reconnect after the interval reports it with false.
        tesira_basic client("127.0.0.1", wanted.hooks());
        ASSERT_EQ(client.socket_descriptor(), -1);
        TesiraServerBehaviour behaviour;
        behaviour.require_login = true;
        SimulatedTesiraServer server(behaviour);
        // Reconnects are at least 1.5 s apart.
        std::this_thread::sleep_for(tesira_basic::kReconnectInterval + 100ms);
        EXPECT_TRUE(client.ensure_connected());
        EXPECT_TRUE(client.login_requested());
        EXPECT_EQ(wanted.refused, std::vector<bool>{false});
    }
}

// The banner is the text before the prompt, line ends kept. The log names the user but the
// password never appears in it.
TEST(TesiraClient, LogsInWithStoredCredentials) {
    CapturedLog log;
    SimulatedTesiraServer server;
    tesira_basic client(server.address());
    server.change_behaviour([](TesiraServerBehaviour &b) { b.require_login = true; });
    const auto start = clock_type::now();
    client.set_login("admin", "secret");
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_TRUE(client.logged_in());
    EXPECT_TRUE(client.login_requested());
    EXPECT_EQ(client.banner(), "\r\nTesiraSim\r");
    ASSERT_EQ(server.connection_count(), 2u);
    EXPECT_EQ(server.received(1), kRefusals + "admin\rsecret\r");
    EXPECT_TRUE(log.contains("Managed to connect to tesira as user admin"));
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
    std::string reply;
    EXPECT_EQ(client.get("Amp1", "ampName", reply), 0);
}

// A user name is outside text: its log lines carry it escaped and cut to the
// excerpt every outside text gets, whatever its length or bytes.
TEST(TesiraClient, UserNamesAreLoggedCappedAndEscaped) {
    // log_excerpt and log_excerpt_size come from the logger. Every line must stay within the
    // excerpt size plus 100 characters of framing. The tab must appear escaped, never raw, whether
    // the login is refused or accepted.
    struct Case {
        const char *name;
        std::string user;
        bool require_login;
        const char *verdict;
    };
    const std::vector<Case> cases{
        {"10,000 characters, refused", std::string(10000, 'u'), true,
         "Failed to connect to tesira as user "},
        {"64 KiB, refused", std::string(64 * 1024, 'u'), true,
         "Failed to connect to tesira as user "},
        {"a tab, refused", "ad\tmin", true, "Failed to connect to tesira as user "},
        {"a tab, let in without a prompt", "ad\tmin", false,
         "Managed to connect to tesira as user "},
    };
    for (const Case &c : cases) {
        CapturedLog log;
        TesiraServerBehaviour behaviour;
        behaviour.require_login = c.require_login;
        SimulatedTesiraServer server(behaviour);
        tesira_basic client(server.address());
        client.set_login(c.user, "secret");
        EXPECT_TRUE(log.contains(c.verdict + log_excerpt(c.user))) << c.name;
        const std::string text = log.text();
        EXPECT_EQ(text.find('\t'), std::string::npos) << c.name;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LT(line.size(), log_excerpt_size + 100) << c.name;
    }
}

TEST(TesiraClient, LoginDialoguesEndPromptly) {
    struct Case {
        const char *name;
        std::function<void(TesiraServerBehaviour &)> server;
        std::string password;
        bool logged_in;
        std::string sent_in_dialogue;
        std::string banner;
    };
    // For a prompt that keeps coming back, the client sends the credentials three times, then
    // stops with a "\r" banner. Without a leading line end the banner starts at the prompt text.
    // Every case must end within 2 s.
    const std::vector<Case> cases{
        {"wrong password", [](TesiraServerBehaviour &) {}, "wrong", false, "admin\rwrong\r",
         "\r\nTesiraSim\r"},
        {"prompt split across writes",
         [](TesiraServerBehaviour &b) { b.split_login_prompt = true; }, "secret", true,
         "admin\rsecret\r", "\r\nTesiraSim\r"},
        {"greeting without line end", [](TesiraServerBehaviour &b) { b.leading_line_end = false; },
         "secret", true, "admin\rsecret\r", "TesiraSim\r"},
        {"options glued to the greeting",
         [](TesiraServerBehaviour &b) { b.coalesce_options_and_greeting = true; }, "secret", true,
         "admin\rsecret\r", "\r\nTesiraSim\r"},
        {"a prompt that repeats for ever",
         [](TesiraServerBehaviour &b) { b.endless_prompt = true; }, "secret", false,
         "admin\rsecret\radmin\rsecret\radmin\rsecret\r", "\r"},
    };
    for (const Case &c : cases) {
        SimulatedTesiraServer server;
        tesira_basic client(server.address());
        server.change_behaviour([&](TesiraServerBehaviour &b) {
            b.require_login = true;
            c.server(b);
        });
        const auto start = clock_type::now();
        client.set_login("admin", c.password);
        EXPECT_LT(seconds_since(start), 2.0) << c.name;
        EXPECT_EQ(client.logged_in(), c.logged_in) << c.name;
        EXPECT_TRUE(client.login_requested()) << c.name;
        EXPECT_EQ(client.banner(), c.banner) << c.name;
        ASSERT_TRUE(server.wait_for_connections(2, 1s)) << c.name;
        EXPECT_EQ(server.received(1), kRefusals + c.sent_in_dialogue) << c.name;
    }
}

// After a refused login, commands fail with -1 and send nothing, even past the 1.5 s reconnect
// interval. ensure_connected still returns true because the refused connection stays open; the
// server saw only the credentials on it.
TEST(TesiraClient, CommandsWhileLoggedOutSendNothing) {
    SimulatedTesiraServer server;
    tesira_basic client(server.address());
    server.change_behaviour([](TesiraServerBehaviour &b) { b.require_login = true; });
    client.set_login("admin", "wrong");
    ASSERT_FALSE(client.logged_in());
    std::this_thread::sleep_for(1600ms); // past the reconnect interval: still no re-open
    std::string reply = "untouched";
    EXPECT_EQ(client.get("Amp1", "ampName", reply), -1);
    EXPECT_EQ(client.set("Amp1", "ampPower", "false", reply), -1);
    EXPECT_EQ(client.peek("Amp1", 4, 1, reply), -1);
    EXPECT_EQ(client.poke("Amp1", 4, {1}, reply), -1);
    EXPECT_EQ(reply, "untouched");
    EXPECT_TRUE(client.ensure_connected());
    EXPECT_EQ(server.connection_count(), 2u);
    EXPECT_EQ(server.received(1), kRefusals + "admin\rwrong\r");
}

// Without stored credentials the prompt goes unanswered: the dialogue ends
// there, the client stays connected, logged out, and knows the server's banner.
TEST(TesiraClient, PromptWithoutCredentials) {
    // With no credentials the dialogue stops at the prompt: the socket stays open, the client is
    // logged out, and a get fails without being sent. A later set_login opens a second connection
    // for the credentials.
    TesiraServerBehaviour behaviour;
    behaviour.require_login = true;
    SimulatedTesiraServer server(behaviour);
    const auto start = clock_type::now();
    tesira_basic client(server.address());
    EXPECT_LT(seconds_since(start), 7.0); // waiting on at the prompt would take 8 s
    EXPECT_FALSE(client.logged_in());
    EXPECT_TRUE(client.login_requested());
    EXPECT_EQ(client.banner(), "\r\nTesiraSim\r");
    EXPECT_NE(client.socket_descriptor(), -1);
    std::string reply;
    EXPECT_EQ(client.get("Amp1", "ampName", reply), -1);
    EXPECT_EQ(server.received(0), kRefusals);

    client.set_login("admin", "secret");
    EXPECT_TRUE(client.logged_in());
    EXPECT_EQ(server.received(1), kRefusals + "admin\rsecret\r");
}

// A server that never stops sending text ends the dialogue only at its deadline of about 30 s,
// bounded here by 29 and 33 s. No prompt was recognised, so login_requested stays false.
TEST(TesiraClientSlow, EndlessTextEndsAtTheDialogueDeadline) {
    TesiraServerBehaviour behaviour;
    behaviour.endless_text = true;
    SimulatedTesiraServer server(behaviour);
    const auto start = clock_type::now();
    tesira_basic client(server.address());
    const double took = seconds_since(start);
    EXPECT_GE(took, 29.0);
    EXPECT_LT(took, 33.0);
    EXPECT_FALSE(client.logged_in());
    EXPECT_FALSE(client.login_requested());
}

// A login dialogue that ends without a verdict (the server hangs up, its
// welcome comes after the client's wait, or it hangs once the password is in) is an
// unanswered exchange, not a refusal: the connection is dropped, nobody is
// asked for a login, and once the server answers again the next command logs
// in with the same stored login on a new connection.
TEST(TesiraClientSlow, ALoginWithoutAVerdictIsTriedAgainWithTheStoredLogin) {
    // fault breaks the server before a restart and mend restores it. waits_for_the_verdict is
    // false where the server hangs up, so the dialogue ends without reaching its wait.
    struct Case {
        const char *name;
        std::function<void(SimulatedTesiraServer &)> fault;
        std::function<void(SimulatedTesiraServer &)> mend;
        bool waits_for_the_verdict = true; // false: the server hangs up instead
    };
    const std::vector<Case> cases{
        {"the server restarts once the password is in",
         [](SimulatedTesiraServer &s) {
             s.change_behaviour([](TesiraServerBehaviour &b) { b.close_at_password = true; });
         },
         [](SimulatedTesiraServer &s) {
             s.change_behaviour([](TesiraServerBehaviour &b) { b.close_at_password = false; });
         },
         false},
        {"welcome 9 s after the password",
         [](SimulatedTesiraServer &s) {
             s.change_behaviour([](TesiraServerBehaviour &b) { b.welcome_delay_ms = 9000; });
         },
         [](SimulatedTesiraServer &s) {
             s.change_behaviour([](TesiraServerBehaviour &b) { b.welcome_delay_ms = 0; });
             s.drop_connections(); // a normal restart
         }},
        {"the server hangs once the password is in",
         [](SimulatedTesiraServer &s) {
             s.change_behaviour([](TesiraServerBehaviour &b) { b.hang_at_password = true; });
         },
         [](SimulatedTesiraServer &s) { s.recover(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        TesiraServerBehaviour behaviour;
        behaviour.require_login = true;
        SimulatedTesiraServer server(behaviour);
        int wanted = 0;
        orv::tesira_login_hooks hooks;
        hooks.stored_login = [](const std::string &) {
            return std::optional<orv::tesira_credentials>(
                orv::tesira_credentials{"admin", "secret"});
        };
        hooks.login_wanted = [&](bool) { ++wanted; };
        tesira_basic client(server.address(), hooks);
        ASSERT_TRUE(client.logged_in());

        c.fault(server);
        server.drop_connections(); // the server restarts
        std::string reply;
        const auto dialogue_start = clock_type::now();
        // The first command finds the connection lost, or loses it on the way.
        EXPECT_EQ(client.get("Amp1", "ampName", reply), -1);
        if (server.connection_count() < 2) {
            EXPECT_EQ(client.get("Amp1", "ampName", reply), -1);
        }
        if (c.waits_for_the_verdict) {
            EXPECT_GE(seconds_since(dialogue_start), 7.5) << "the dialogue waited for its verdict";
        }
        ASSERT_TRUE(server.wait_for_connections(2, 1s));
        // The reconnect's dialogue sent the stored credentials, yet the client ends logged out,
        // with no socket and no login request, and login_wanted is never called.
        EXPECT_NE(server.received(1).find("admin\rsecret\r"), std::string::npos);
        EXPECT_FALSE(client.logged_in());
        EXPECT_FALSE(client.login_requested()) << "the server never refused the login";
        EXPECT_EQ(client.socket_descriptor(), -1) << "a dialogue without a verdict is dropped";
        EXPECT_EQ(wanted, 0);

        c.mend(server);
        const auto mended = clock_type::now();
        // A server that left an exchange unanswered is asked again 10 s later.
        const bool back =
            tovo_test::eventually([&] { return client.get("Amp1", "ampName", reply) == 0; },
                                  tesira_server_state::kProbeSpacing + 20s);
        EXPECT_TRUE(back);
        std::printf("[ figure ] %s: %s %.1f s after the server answered\n", c.name,
                    back ? "logged in again" : "still not logged in", seconds_since(mended));
        EXPECT_TRUE(client.logged_in());
        EXPECT_EQ(wanted, 0);
        const size_t last = server.connection_count() - 1;
        // The last connection must begin with the refusals followed at once by the stored
        // credentials, at offset 0.
        EXPECT_EQ(server.received(last).find(kRefusals + "admin\rsecret\r"), 0u);
        EXPECT_EQ(log.text().find("secret"), std::string::npos);
    }
}

// A server that leaves a command unanswered, and has said nothing on any
// connection since it was asked, counts as silent: the command fails after
// one wait and its connection is dropped, not re-opened on a server that
// would not answer the dialogue either. Until a probe is due, every command
// and connection to it (another amplifier's too) fails at once, unsent; the
// next command after that opens a new connection.
TEST(TesiraClientSlow, ACommandLeftUnansweredSilencesItsServerUntilAProbe) {
    // With silent_replies the set waits its full time of at least 7.5 s, fails unsent back to the
    // caller, and drops the connection without reopening it.
    CapturedLog log;
    TesiraServerBehaviour behaviour;
    behaviour.silent_replies = true;
    SimulatedTesiraServer server(behaviour);
    tesira_basic client(server.address());
    std::string reply = "untouched";
    auto start = clock_type::now();
    EXPECT_EQ(client.set("Amp1", "ampPower", "false", reply), -1);
    EXPECT_GE(seconds_since(start), 7.5);
    EXPECT_EQ(reply, "untouched");
    EXPECT_NE(log.text().find("failed to read param: "), std::string::npos);
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_FALSE(client.logged_in());

    start = clock_type::now();
    // Within the probe spacing, a later command and a new client for the same server both fail in
    // under a second without connecting. The silence is recorded for the server, not for one
    // client. Only the first command ever reached the server.
    EXPECT_EQ(client.get("Amp1", "ampPower", reply), -1);
    tesira_basic other_amplifier(server.address());
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_FALSE(other_amplifier.logged_in());
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(server.commands().size(), 1u) << "nothing more was sent";
    EXPECT_NE(log.text().find("does not answer"), std::string::npos);

    // Once the probe spacing has passed, the next command opens a second connection and succeeds,
    // and the other client can connect too.
    server.change_behaviour([](TesiraServerBehaviour &b) { b.silent_replies = false; });
    std::this_thread::sleep_for(tesira_server_state::kProbeSpacing + 500ms);
    EXPECT_EQ(client.get("Amp1", "ampPower", reply), 0);
    EXPECT_EQ(server.connection_count(), 2u);
    EXPECT_TRUE(client.logged_in());
    EXPECT_TRUE(other_amplifier.ensure_connected()) << "the server answers again";
}

// A reply whose line never ends, and an option request cut short before the
// marker: the command fails after one wait and drops its connection, and the
// next command is answered normally, on a fresh one.
TEST(TesiraClientSlow, ReplyCutShortFailsAndTheNextCommandWorks) {
    struct Case {
        const char *name;
        std::function<void(TesiraServerBehaviour &)> fault;
    };
    const std::vector<Case> cases{
        {"line never ends",
         [](TesiraServerBehaviour &b) {
             // "+OK" with no line end leaves the reply line open; the key has no trailing blank
             // because it is a set.
             b.scripted_replies["\"Amp1\" set ampPower false"] = "+OK";
         }},
        {"option cut short",
         [](TesiraServerBehaviour &b) {
             // Offset 0 puts an incomplete option sequence before the marker, so the reply can
             // never be parsed.
             b.iac_in_reply_at = 0;
             b.iac_cut_short = true;
         }},
    };
    for (const Case &c : cases) {
        TesiraServerBehaviour behaviour;
        c.fault(behaviour);
        SimulatedTesiraServer server(behaviour);
        tesira_basic client(server.address());
        std::string reply;
        EXPECT_EQ(client.set("Amp1", "ampPower", "false", reply), -1) << c.name;
        // Each fault fails the set and drops its connection. After a reset to defaults, the next
        // peek reconnects and works.
        EXPECT_EQ(server.connection_count(), 1u) << c.name << ": dropped, not re-opened yet";
        server.change_behaviour([](TesiraServerBehaviour &b) { b = TesiraServerBehaviour{}; });
        EXPECT_EQ(client.peek("Amp1", 4, 1, reply), 0) << c.name;
        EXPECT_EQ(reply, "OK \"value\":[19]\r") << c.name;
    }
}

// The server closes the connection on the first command. The set fails at once, within 2 s,
// because the close ends the wait. The retry reconnects and succeeds, and the server lists the set
// once.
TEST(TesiraClient, ConnectionClosedInTheMiddleOfACommand) {
    TesiraServerBehaviour behaviour;
    behaviour.close_on_command = 1;
    SimulatedTesiraServer server(behaviour);
    tesira_basic client(server.address());
    std::string reply;
    const auto start = clock_type::now();
    EXPECT_EQ(client.set("Amp1", "ampPower", "false", reply), -1);
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(client.set("Amp1", "ampPower", "false", reply), 0);
    EXPECT_EQ(server.connection_count(), 2u);
    EXPECT_EQ(server.commands(), std::vector<std::string>{"\"Amp1\" set ampPower false"});
}

// An error reply to a get returns 1 and may trigger a reconnect, but at most once per interval.
// The first error comes within 1.5 s of connecting and does not reconnect. After 1600 ms one of
// the next two errors reconnects; the log shows exactly one attempt.
TEST(TesiraClient, ErrorRepliesToGetReconnectAtMostOncePerInterval) {
    CapturedLog log;
    SimulatedTesiraServer server;
    tesira_basic client(server.address());
    std::string reply;
    EXPECT_EQ(client.get("Amp1", "noSuchAttribute", reply), 1); // within 1.5 s of connecting
    EXPECT_EQ(server.connection_count(), 1u);
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(client.get("Amp1", "noSuchAttribute", reply), 1);
    EXPECT_EQ(client.get("Amp1", "noSuchAttribute", reply), 1);
    EXPECT_EQ(server.connection_count(), 2u);
    const std::string text = log.text();
    const size_t first = text.find("Attempting to reconnect to tesira");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Attempting to reconnect to tesira", first + 1), std::string::npos);
    EXPECT_EQ(client.get("Amp1", "ampName", reply), 0);
}

// A reply line over 64 KiB, or 64 KiB with no marker, fails the command within 2 s instead of
// being read on. The connection is dropped and only the next command reopens it.
TEST(TesiraClient, OversizedRepliesAndNoiseFailWithoutEndlessReading) {
    struct Case {
        const char *name;
        std::string reply;
    };
    const std::vector<Case> cases{
        {"reply line over 64 KiB", "+" + std::string(70 * 1024, 'x') + "\r\n"},
        {"no marker in 64 KiB", std::string(70 * 1024, 'x') + "\r\n+OK\r\n"},
    };
    for (const Case &c : cases) {
        TesiraServerBehaviour behaviour;
        behaviour.scripted_replies["\"Amp1\" set ampPower false"] = c.reply;
        SimulatedTesiraServer server(behaviour);
        tesira_basic client(server.address());
        std::string reply = "untouched";
        const auto start = clock_type::now();
        EXPECT_EQ(client.set("Amp1", "ampPower", "false", reply), -1) << c.name;
        EXPECT_LT(seconds_since(start), 2.0) << c.name;
        EXPECT_EQ(reply, "untouched") << c.name;
        EXPECT_EQ(server.connection_count(), 1u) << c.name << ": dropped, not re-opened yet";
        EXPECT_EQ(client.peek("Amp1", 4, 1, reply), 0) << c.name;
        EXPECT_EQ(server.connection_count(), 2u) << c.name;
    }
}

TEST(TesiraClient, UnreachableServersAreRetriedAtMostEveryInterval) {
    CapturedLog log;
    tesira_basic by_name("tesira.local");
    EXPECT_EQ(by_name.socket_descriptor(), -1);
    EXPECT_TRUE(log.contains("Failed create tcp socket to communicate with tesira"));

    tesira_basic nobody("127.0.0.2"); // nothing listens there
    EXPECT_EQ(nobody.socket_descriptor(), -1);
    EXPECT_FALSE(nobody.ensure_connected()); // too soon: no attempt
    EXPECT_EQ(log.text().find("Attempting to reconnect to tesira"), std::string::npos);

    // Even once a server listens there, ensure_connected stays false until 1.5 s have passed since
    // the last attempt; after 1600 ms it connects and logs in.
    SimulatedTesiraServer server(TesiraServerBehaviour{}, "127.0.0.2");
    EXPECT_FALSE(nobody.ensure_connected());
    std::this_thread::sleep_for(1600ms);
    EXPECT_TRUE(nobody.ensure_connected());
    EXPECT_TRUE(nobody.logged_in());
    EXPECT_TRUE(log.contains("Attempting to reconnect to tesira"));
}

} // namespace
