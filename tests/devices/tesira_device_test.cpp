// The Tesira-hosted amplifier device against the simulated server, over TCP
// inside the test's own network namespace. The server records every command
// line, so each case states exactly what went over the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/tesira_param_table.h"
#include "common/descriptor_budget.h"
#include "devices/tesira_device.h"
#include "tests/devices/simulated_tesira_server.h"
#include "tests/driver/driver_test_support.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using orv::amp::param_block;
using orv::amp::param_descriptor;
using orv::amp::param_value;
using orv::amp::tesira_device;
using tovo_test::CapturedLog;
using tovo_test::SimulatedTesiraServer;
using tovo_test::TesiraServerBehaviour;
using lines = std::vector<std::string>;

// The all-ones return code the device gives when no exchange with the server took place, or when
// it does not offer an operation at all; every other failure in these cases returns 1.
constexpr uint32_t kUnsupported = 0xFFFFFFFF;

// A server, and a device on it whose construction (one version peek) is
// already behind it.
struct TesiraDeviceTest : testing::Test {
    // Each case gets a fresh simulated server; the default behaviour answers as a healthy
    // amplifier would.
    explicit TesiraDeviceTest(TesiraServerBehaviour behaviour = {}) : server(behaviour) {}

    // The commands sent since the last call.
    lines sent() {
        const lines all = server.commands();
        lines fresh(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        return fresh;
    }
    // Calls sent() once the device is built, so a case's first sent() shows only its own commands
    // and not the construction's version peek.
    std::unique_ptr<tesira_device> make_device(const std::string &tag = "Amp1") {
        auto made = std::make_unique<tesira_device>(server.address(), tag);
        sent();
        return made;
    }

    // Declared before the server so it is built first and already capturing when the server and
    // devices start logging.
    CapturedLog log;
    SimulatedTesiraServer server;
    size_t seen = 0;
};

// Looks a row up in the table built with `true` by key and channel, and throws so that a mistyped
// key fails the case loudly instead of yielding an empty descriptor.
param_descriptor tesira_row(const std::string &key, int channel) {
    for (const param_descriptor &row : orv::amp::tesira_param_table(true).all)
        if (row.key == key && row.channel == channel)
            return row;
    throw std::runtime_error("no row " + key);
}

TEST_F(TesiraDeviceTest, ConstructionReadsTheVersionAndBuildsTheTable) {
    struct Case {
        uint32_t version;
        size_t rows;
        bool version_18_features;
    };
    // Version words 19 and 18 both give the 141-row table and both feature flags, while 17 gives
    // 137 rows and neither, so 18 is the lowest version with the extra rows.
    for (const Case &c : std::vector<Case>{{19, 141, true}, {18, 141, true}, {17, 137, false}}) {
        server.set_words("Amp1", 0, 4, {c.version});
        tesira_device amp(server.address(), "Amp1");
        // The version is block 0 word 4: the address is the block shifted left 16 bits plus the
        // word, so block 0 word 4 reads as 0x4.
        EXPECT_EQ(sent(), lines{"\"Amp1\" peek 0x4 1"});
        EXPECT_EQ(amp.dico_version(), static_cast<float>(c.version));
        EXPECT_EQ(amp.ptg2_sequential_support.load(), c.version_18_features);
        EXPECT_EQ(amp.t2_cable_resistance_support.load(), c.version_18_features);
        std::vector<param_descriptor> all;
        std::vector<param_descriptor> live;
        int which = 0;
        EXPECT_EQ(amp.get_param_list(which, all), 0u);
        which = 1;
        EXPECT_EQ(amp.get_param_list(which, live), 0u);
        EXPECT_EQ(all.size(), c.rows);
        // The second list (which = 1) has 19 rows whatever the version.
        EXPECT_EQ(live.size(), 19u);
        EXPECT_EQ(amp.min_req_dico_version(), 19.0f);
        EXPECT_TRUE(sent().empty()); // the lists come from memory
    }
}

// Mute words are what the "mute n" attributes say, never the peeked words.
TEST_F(TesiraDeviceTest, BlockReadsTakeMuteWordsFromTheAttributes) {
    auto amp = make_device();
    // Peeked words 100..135 differ from any mute value, so a word that reads 0 or 1 can only have
    // come from an attribute.
    std::vector<uint32_t> peeked(36);
    for (uint32_t i = 0; i < 36; ++i)
        peeked[i] = 100 + i;
    server.set_words("Amp1", 2, 0, peeked);
    server.set_attribute("Amp1", "mute 2", "true");

    // The 7 already there must survive: results are appended after it, never written over it.
    std::vector<uint32_t> words{7}; // reads append
    // A range holding only a mute word (block 2 word 5, channel 2's mute) sends no peek at all,
    // just the one attribute read, and "true" becomes 1.
    EXPECT_EQ(amp->get_params({2, 5, 5}, words), 0u);
    EXPECT_EQ(words, (std::vector<uint32_t>{7, 1}));
    EXPECT_EQ(sent(), lines{"\"Amp1\" get mute 2 "});

    words.clear();
    // The whole block is peeked, then all four mute attributes are read and written over words 0,
    // 5, 10 and 15, one per channel; the other words stay as peeked, e.g. word 1 is 101.
    EXPECT_EQ(amp->get_params({2, 0, 35}, words), 0u);
    EXPECT_EQ(sent(),
              (lines{"\"Amp1\" peek 0x20000 36", "\"Amp1\" get mute 1 ", "\"Amp1\" get mute 2 ",
                     "\"Amp1\" get mute 3 ", "\"Amp1\" get mute 4 "}));
    ASSERT_EQ(words.size(), 36u);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[5], 1u);
    EXPECT_EQ(words[10], 0u);
    EXPECT_EQ(words[15], 0u);
    EXPECT_EQ(words[1], 101u);
    EXPECT_EQ(words[35], 135u);
}

// A reply whose list does not parse or has the wrong length fails with 1,
// appends nothing and leaves the read cache as it was.
TEST_F(TesiraDeviceTest, ListsThatDoNotParseFailWithoutSideEffects) {
    // Every list here fails one way or another: spaces inside the brackets, empty, a fraction, a
    // non-number, no brackets, or a count other than the 2 asked for (the 56-word cache read also
    // rejects all of them by length).
    for (const std::string list : {"[ 1 2 ]", "[]", "[1.5 2]", "[x 2]", "1 2", "[1 2 3]", "[1]"}) {
        server.change_behaviour([&](TesiraServerBehaviour &b) {
            // Both peeks are scripted because a plain read of words 7-8 asks for 2 words while a
            // cached read of word 7 asks for the 56-word cache line.
            b.scripted_replies["\"Amp1\" peek 0x50007 2"] = "+OK \"value\":" + list + "\r\n";
            b.scripted_replies["\"Amp1\" peek 0x50007 56"] = "+OK \"value\":" + list + "\r\n";
        });
        auto amp = make_device();
        std::vector<uint32_t> words{42};
        EXPECT_EQ(amp->get_params({5, 7, 8}, words), 1u) << list;
        EXPECT_EQ(words, std::vector<uint32_t>{42}) << list;

        // With caching on, the read below goes through the cache line from word 7, and on failure
        // it must keep the caller's 99 and leave no entry behind.
        amp->enable_caching();
        param_value value = 99u;
        EXPECT_EQ(amp->get_single_param(tesira_row("t1_ref_impedance", 0), value), 1u) << list;
        EXPECT_EQ(std::get<uint32_t>(value), 99u) << list;
        EXPECT_FALSE(amp->find_cached_value(5, 7).has_value()) << list;
        sent();
    }
}

TEST_F(TesiraDeviceTest, CachedReadsPeekOneLinePerMiss) {
    auto amp = make_device();
    std::vector<uint32_t> block5(185);
    for (uint32_t i = 0; i < 185; ++i)
        block5[i] = 1000 + i;
    server.set_words("Amp1", 5, 0, block5);
    // Block 32 word 69 holds fuse_actual_limit, which lies outside every cache range.
    server.set_words("Amp1", 32, 69, {77});
    amp->enable_caching();

    struct Case {
        int type;
        int word;
        lines expected;
        uint32_t value;
    };
    const std::vector<Case> cases{
        {5, 150, {"\"Amp1\" peek 0x50096 35"}, 1150},
        {5, 7, {"\"Amp1\" peek 0x50007 56"}, 1007},
        {5, 8, {}, 1008},
        {5, 62, {}, 1062},
        {5, 63, {"\"Amp1\" peek 0x5003f 56"}, 1063},
        {5, 160, {}, 1160},
        // Outside every cache range: read alone, not kept.
        {32, 69, {"\"Amp1\" peek 0x200045 1"}, 77},
        {32, 69, {"\"Amp1\" peek 0x200045 1"}, 77},
    };
    for (const Case &c : cases) {
        param_descriptor row;
        row.set_tesira_address({c.type, c.word});
        param_value value;
        // A bare descriptor with only a Tesira address is enough for a read: no key or channel is
        // needed.
        EXPECT_EQ(amp->get_single_param(row, value), 0u) << c.word;
        EXPECT_EQ(std::get<uint32_t>(value), c.value) << c.word;
        EXPECT_EQ(sent(), c.expected) << c.word;
    }
    EXPECT_TRUE(log.contains("Cache miss - reading cache line 5:7-62"));

    // A write does not refresh the cache; emptying it does.
    EXPECT_EQ(amp->put_single_param(tesira_row("t1_ref_impedance", 0), "8"), 0u);
    // The reference impedance is written in thousandths: 8 becomes 8000.
    EXPECT_EQ(sent(), lines{"\"Amp1\" poke 0x50007 [8000]"});
    param_value value;
    EXPECT_EQ(amp->get_single_param(tesira_row("t1_ref_impedance", 0), value), 0u);
    EXPECT_EQ(std::get<uint32_t>(value), 1007u);
    // Once caching is off, the cached 1007 is gone and a single-word peek returns the written
    // 8000.
    amp->disable_caching();
    EXPECT_EQ(amp->get_single_param(tesira_row("t1_ref_impedance", 0), value), 0u);
    EXPECT_EQ(std::get<uint32_t>(value), 8000u);
    EXPECT_EQ(sent(), lines{"\"Amp1\" peek 0x50007 1"});
}

// In address order each range is read once: a line per range, a second one
// where the rows of a range span more than one line (block 5 words 1-83,
// block 18 words 0-67), the four mute attributes after the block 2 peek, and
// fuse_actual_limit, which no range holds, alone.
TEST_F(TesiraDeviceTest, AWholeParameterPassReadsEachCacheRangeOnce) {
    auto amp = make_device();
    std::vector<param_descriptor> rows;
    int which = 0;
    // which = 0 selects the full table, so this pass covers every row the device has.
    ASSERT_EQ(amp->get_param_list(which, rows), 0u);
    // Visiting rows in this order keeps rows of one cache range together, which is what makes one
    // peek per line enough.
    const std::vector<size_t> order = orv::amp::cache_read_order(rows);
    ASSERT_EQ(order.size(), rows.size());
    amp->enable_caching();
    for (const size_t index : order) {
        param_value value;
        EXPECT_EQ(amp->get_single_param(rows[index], value), 0u) << rows[index].key;
    }
    amp->disable_caching();
    // Block 5 rows span words 1-83, so after the line at word 1 (56 words, to 56) a second starts
    // at 57 = 0x39. Block 18 (0x12) gets a line at word 0 and a second starting at word 64 = 0x40.
    // Block 32 words 0-8 come in one line of 9, and word 69 comes alone.
    EXPECT_EQ(sent(), (lines{"\"Amp1\" peek 0xe 4", "\"Amp1\" peek 0x20000 36",
                             "\"Amp1\" get mute 1 ", "\"Amp1\" get mute 2 ", "\"Amp1\" get mute 3 ",
                             "\"Amp1\" get mute 4 ", "\"Amp1\" peek 0x30001 11",
                             "\"Amp1\" peek 0x50001 56", "\"Amp1\" peek 0x50039 56",
                             "\"Amp1\" peek 0x100000 8", "\"Amp1\" peek 0x100025 4",
                             "\"Amp1\" peek 0x120000 56", "\"Amp1\" peek 0x120040 5",
                             "\"Amp1\" peek 0x200000 9", "\"Amp1\" peek 0x200045 1"}));
}

TEST(TesiraCacheReadOrder, SortsTesiraWordsAndKeepsOtherRowsInOrder) {
    std::vector<param_descriptor> rows(5);
    rows[0].set_tesira_address({5, 57});
    rows[1].set_tesira_address({0, 15});
    rows[2].set_tesira_address({5, 1});
    rows[3].set_tesira_address({0, 14});
    rows[4].set_tesira_address({0, 15}); // a second row of one word keeps its place
    // Sorting is by block then word, (0,14), (0,15), (0,15), (5,1), (5,57); the two equal rows 1
    // and 4 keep their relative order.
    EXPECT_EQ(orv::amp::cache_read_order(rows), (std::vector<size_t>{3, 1, 4, 2, 0}));

    std::vector<param_descriptor> mirel(3);
    for (param_descriptor &row : mirel)
        row.set_mirel_address({});
    // Rows with a Mirel address have no Tesira word to sort by and come back in input order; an
    // empty list gives an empty order.
    EXPECT_EQ(orv::amp::cache_read_order(mirel), (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(orv::amp::cache_read_order({}).empty());
}

TEST_F(TesiraDeviceTest, MonitorReadsAndTheOfflineRule) {
    auto amp = make_device();
    std::vector<int> status;
    EXPECT_EQ(amp->get_monitor_params(status), 0u);
    // Monitoring is one attribute read, not a peek.
    EXPECT_EQ(sent(), lines{"\"Amp1\" get monitorData "});
    // Word 0 = 1, each channel word 768 (bits 8 and 9): signal level 3, load 0.
    std::vector<int> expected{0, 0};
    for (int c = 0; c < 4; ++c)
        expected.insert(expected.end(), {0, 0, 0, 0, 3, 0});
    expected.push_back(0);
    // 27 entries in all: two leading values, six per channel for four channels, one trailing. Word
    // 768 has bits 8 and 9 set, which gives signal level 3 at the fifth place of each channel's
    // six.
    EXPECT_EQ(status, expected);
    EXPECT_GT(amp->last_access_ms.load(), 0);

    // Fourteen numbers are too few for a monitor reply, so this read fails and appends nothing.
    server.set_attribute("Amp1", "monitorData", "[1 2 3 4 5 6 7 8 9 10 11 12 13 14]");
    status.clear();
    EXPECT_EQ(amp->get_monitor_params(status), 1u);
    EXPECT_TRUE(status.empty());
    // A reply without its monitor words is a failed read like an error reply.
    EXPECT_EQ(amp->timeout_streak.load(), 1u);
    server.set_attribute("Amp1", "monitorData", tovo_test::tesira_monitor_data());
    EXPECT_EQ(amp->get_monitor_params(status), 0u);
    EXPECT_EQ(amp->timeout_streak.load(), 0u);
    status.clear();

    server.change_behaviour([](TesiraServerBehaviour &b) {
        b.scripted_replies["\"Amp1\" get monitorData "] = "-ERR busy\r\n";
    });
    // The device stays online through the first two failed reads and the third makes it offline;
    // the log states the streak.
    for (int failure = 1; failure <= 3; ++failure) {
        EXPECT_FALSE(amp->is_offline()) << failure;
        EXPECT_EQ(amp->get_monitor_params(status), 1u);
    }
    EXPECT_TRUE(amp->is_offline());
    EXPECT_TRUE(log.contains("timed out streak: 3"));
    server.change_behaviour([](TesiraServerBehaviour &b) { b.scripted_replies.clear(); });
    // One good read clears the streak and the offline state at once.
    server.set_attribute("Amp1", "monitorData", "[1 0 0 0 0 0 0 0 0 0 0 0 0 0 0]");
    EXPECT_EQ(amp->get_monitor_params(status), 0u);
    EXPECT_FALSE(amp->is_offline());
}

// Every exchange the server leaves unanswered counts towards offline, as an
// unanswered Mirel exchange does; an error reply is an answer and does not.
TEST(TesiraDeviceLostServer, UnansweredExchangesCountAndAnswersDoNot) {
    struct operation {
        const char *name;
        std::function<uint32_t(tesira_device &)> run;
    };
    const std::vector<operation> operations{
        {"get_name",
         [](tesira_device &d) {
             std::string n;
             return d.get_name(n);
         }},
        {"get_channel_names",
         [](tesira_device &d) {
             lines n;
             return d.get_channel_names(n);
         }},
        {"get_mute",
         [](tesira_device &d) {
             int m = 0;
             return d.get_mute(0, m);
         }},
        {"get_power_status",
         [](tesira_device &d) {
             int p = 0;
             return d.get_power_status(p);
         }},
        {"get_params",
         [](tesira_device &d) {
             std::vector<uint32_t> w;
             return d.get_params({3, 1, 2}, w);
         }},
        {"get_single_param",
         [](tesira_device &d) {
             param_value v;
             return d.get_single_param(tesira_row("attenuation", 0), v);
         }},
        {"put_params",
         [](tesira_device &d) {
             return d.put_params({3, 1, 1}, {7});
         }},
        {"put_single_param",
         [](tesira_device &d) { return d.put_single_param(tesira_row("attenuation", 0), "-3"); }},
        {"set_mute", [](tesira_device &d) { return d.set_mute(0, 1); }},
        {"set_power", [](tesira_device &d) { return d.set_power(1); }},
    };
    CapturedLog log;
    int host = 2;
    for (const operation &op : operations) {
        SCOPED_TRACE(op.name);
        // The server dies at the operation's first command.
        TesiraServerBehaviour behaviour;
        // Matches any command for block "Amp1", so the server drops the link at the first command
        // the operation sends.
        behaviour.lost_at = "\"Amp1\"";
        // The server starts healthy so the construction's version peek is answered; the dying
        // behaviour is switched in only after the device exists.
        SimulatedTesiraServer dying(TesiraServerBehaviour{}, "127.0.0." + std::to_string(host++));
        tesira_device amp(dying.address(), "Amp1");
        dying.change_behaviour([&](TesiraServerBehaviour &b) { b = behaviour; });
        EXPECT_EQ(op.run(amp), kUnsupported);
        EXPECT_EQ(amp.timeout_streak.load(), 1u);

        // A block the server does not know: every command answered "-ERR".
        SimulatedTesiraServer answering(TesiraServerBehaviour{},
                                        "127.0.0." + std::to_string(host++));
        tesira_device unknown(answering.address(), "Amp9");
        // The server answers every command for an unknown block with an error, which returns 1 and
        // leaves the streak at 0.
        EXPECT_EQ(op.run(unknown), 1u);
        EXPECT_EQ(unknown.timeout_streak.load(), 0u);
    }
}

// A connection past the connections' share of the descriptor budget is not
// opened: the server is not asked, and the device says why instead of
// counting the server silent. Once a place is had, the next try asks and the
// reason goes.
TEST_F(TesiraDeviceTest, AConnectionWithoutADescriptorAsksNothingAndSaysWhy) {
    descriptor_budget &budget = descriptor_budget::process();
    // Sizes the process budget at 8 descriptors with 0 of them for connections, so no connection
    // can be opened; the last text is what the device repeats as its reason.
    budget.size(8, 0, "test limit", "this computer's open-file limit (9)");
    // Restores an unlimited budget when the case ends, whether it passes or fails, so later cases
    // are not left without connections.
    struct unlimited_at_end {
        ~unlimited_at_end() {
            descriptor_budget::process().size(static_cast<std::size_t>(-1),
                                              static_cast<std::size_t>(-1), "");
        }
    } restore;
    auto amp = make_device();
    std::vector<int> status;
    // With no connection there is no exchange, hence the all-ones code, yet the attempt is counted
    // as unanswered.
    EXPECT_EQ(amp->get_monitor_params(status), kUnsupported);
    EXPECT_EQ(amp->unasked_reason(), "not connected: this computer's open-file limit (9)");
    // The server saw nothing, not even the construction's version peek, and the log holds neither
    // the silent-server nor the timeout message.
    EXPECT_GT(amp->unanswered_exchanges.load(), 0u);
    EXPECT_TRUE(server.commands().empty());
    EXPECT_EQ(log.text().find("does not answer"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("timed out"), std::string::npos) << log.text();

    budget.size(8, 8, "test limit", "this computer's open-file limit (9)");
    // Connections now get all 8 descriptors; the device may need more than one try before a read
    // succeeds, so this polls for up to 10 s.
    EXPECT_TRUE(tovo_test::eventually([&] { return amp->get_monitor_params(status) == 0u; }, 10s));
    EXPECT_EQ(amp->unasked_reason(), "");
}

TEST_F(TesiraDeviceTest, AttributesReadAndWritten) {
    auto amp = make_device();
    std::string name;
    EXPECT_EQ(amp->get_name(name), 0u);
    EXPECT_EQ(name, "Main Amp");
    std::vector<std::string> names{"kept"};
    EXPECT_EQ(amp->get_channel_names(names), 0u);
    // Channel names are appended after what the vector already holds, one attribute read per
    // channel.
    EXPECT_EQ(names, (lines{"kept", "Channel 1", "Channel 2", "Channel 3", "Channel 4"}));
    // Channel arguments count from 0 while the attributes count from 1: channel 1 becomes "mute
    // 2", and 1 and 0 become "true" and "false".
    EXPECT_EQ(amp->set_mute(1, 1), 0u);
    EXPECT_EQ(amp->set_power(0), 0u);
    int muted = -1;
    int power = -1;
    EXPECT_EQ(amp->get_mute(1, muted), 0u);
    EXPECT_EQ(amp->get_power_status(power), 0u);
    EXPECT_EQ(muted, 1);
    EXPECT_EQ(power, 0);
    int model = 0;
    std::string model_name;
    std::string frame_type;
    // The model is block 0 word 3; word 5 maps to a model name and the frame type is "tesira".
    EXPECT_EQ(amp->get_model(model, model_name, frame_type), 0u);
    EXPECT_EQ(sent(), (lines{"\"Amp1\" get ampName ", "\"Amp1\" get channelName 1 ",
                             "\"Amp1\" get channelName 2 ", "\"Amp1\" get channelName 3 ",
                             "\"Amp1\" get channelName 4 ", "\"Amp1\" set mute 2 true",
                             "\"Amp1\" set ampPower false", "\"Amp1\" get mute 2 ",
                             "\"Amp1\" get ampPower ", "\"Amp1\" peek 0x3 1"}));
    EXPECT_EQ(model, 5);
    EXPECT_EQ(model_name, "VX-P T/Ta");
    EXPECT_EQ(frame_type, "tesira");
    // A model word with no known name still comes back as its number, with an empty name.
    server.set_words("Amp1", 0, 3, {9});
    EXPECT_EQ(amp->get_model(model, model_name, frame_type), 0u);
    EXPECT_EQ(model, 9);
    EXPECT_EQ(model_name, "");

    // A value reply without a colon is no value.
    server.change_behaviour([](TesiraServerBehaviour &b) {
        b.scripted_replies["\"Amp1\" get ampName "] = "+OK Main\r\n";
    });
    // "+OK Main" has no colon and so carries no value, which makes the read fail with 1.
    EXPECT_EQ(amp->get_name(name), 1u);

    // Operations a Tesira-hosted amplifier does not offer.
    int bridged = 7;
    bool controls = true;
    // Bridge mode is refused with 1 and the caller's values stay untouched.
    EXPECT_EQ(amp->get_bridge_mode(0, bridged, controls), 1u);
    EXPECT_EQ(bridged, 7);
    EXPECT_EQ(amp->set_channel_names({"a", "b", "c", "d"}), kUnsupported);
    // Renaming returns success but sends no command, as the empty sent() below shows.
    EXPECT_EQ(amp->set_name("x"), 0u);
    sent();
}

TEST_F(TesiraDeviceTest, ParameterWritesConvertAndRefuseBadValues) {
    auto amp = make_device();
    EXPECT_EQ(amp->put_single_param(tesira_row("attenuation", 0), "-10"), 0u);
    EXPECT_EQ(amp->put_single_param(tesira_row("flexi_z_nominal_load", 1), "8"), 0u);
    // Attenuation -10 is written as word 40 and lands at block 2 word 1. The nominal load 8 goes
    // out as 1090519040, which is 0x41000000, the IEEE-754 bit pattern of 8.0f.
    EXPECT_EQ(sent(), (lines{"\"Amp1\" poke 0x20001 [40]", "\"Amp1\" poke 0x120021 [1090519040]"}));
    EXPECT_EQ(server.words("Amp1", 2)[1], 40u);

    param_descriptor mirel_row;
    mirel_row.set_mirel_address({"Dev.Pwr.Mute", "%d", 1, 0, 1});
    for (const auto &[row, text] : std::vector<std::pair<param_descriptor, std::string>>{
             {tesira_row("attenuation", 0), "50"},  // a word below 0
             {tesira_row("attenuation", 0), "abc"}, // not a number
             {tesira_row("threshold", 0), "nan"},   // not a value at all
             {tesira_row("fuse_current_limit", -1), "-1"},
             {mirel_row, "1"}}) {
        EXPECT_EQ(amp->put_single_param(row, text), 1u) << row.key << " " << text;
        param_value value;
        // A row with only a Mirel address is refused for reads too, not only for writes.
        if (row.tesira_address() == nullptr) {
            EXPECT_EQ(amp->get_single_param(row, value), 1u);
        }
    }
    // Each refusal happens before anything is sent.
    EXPECT_TRUE(sent().empty());
}

TEST_F(TesiraDeviceTest, OldFirmwareRefusesWritesButNotReads) {
    auto amp = make_device();
    amp->set_old_fw_detected(true);
    EXPECT_EQ(amp->set_mute(0, 1), 1u);
    EXPECT_EQ(amp->set_power(1), 1u);
    // Writes of every kind are refused with 1 while old firmware is flagged; set_name still
    // returns 0 because it sends nothing anyway.
    EXPECT_EQ(amp->put_params({5, 86, 86}, {1}), 1u);
    EXPECT_EQ(amp->put_single_param(tesira_row("attenuation", 0), "-10"), 1u);
    EXPECT_EQ(amp->soft_reset(), 1u);
    EXPECT_EQ(amp->start_ptg2_calibration(0x111), 1u);
    EXPECT_EQ(amp->set_name("x"), 0u);
    EXPECT_EQ(amp->set_channel_names({"a", "b", "c", "d"}), kUnsupported);
    EXPECT_TRUE(sent().empty());
    int done = -1;
    // Reads still go out: the calibration state is block 5 word 87 (0x57), channel 0's results are
    // words 0-19.
    EXPECT_EQ(amp->is_ptg2_calibration_done(0x111, done), 0u);
    orv::amp::ptg2_calibration_result result;
    EXPECT_EQ(amp->get_calibration_results(0, result), 0u);
    EXPECT_EQ(sent(), (lines{"\"Amp1\" peek 0x50057 1", "\"Amp1\" peek 0x50000 20"}));
    amp->set_old_fw_detected(false);
    EXPECT_EQ(amp->set_mute(0, 1), 0u);
}

TEST_F(TesiraDeviceTest, PilotToneWrites) {
    struct Case {
        const char *name;
        std::function<uint32_t(tesira_device &)> call;
        lines expected;
        uint32_t code;
    };
    // Values are written in thousandths: 0.5 becomes 500 and 20000 Hz becomes 20000000. Channel
    // 2's amplitudes sit at word 43 (0x2b) and its frequencies at word 58 (0x3a), and the
    // all-channels form writes frequencies before amplitudes. Start writes its mask, 0x111 = 273,
    // at word 86 (0x56). With version 18 support a sequential enable writes 2 as its second word.
    // 4300000 Hz in thousandths passes 4294967295, so it is refused, and so is channel 4, since
    // channels count 0-3.
    const std::vector<Case> cases{
        {"signal",
         [](tesira_device &a) { return a.set_ptg2_signal(2, 20000, 25000, 0.5f, 0.5f); },
         {"\"Amp1\" poke 0x5002b [500 500]", "\"Amp1\" poke 0x5003a [20000000 25000000]"},
         0},
        {"signal, all channels",
         [](tesira_device &a) { return a.set_ptg2_signal_all(20000, 25000, 0.5f, 1.0f); },
         {"\"Amp1\" poke 0x50010 [20000000 25000000]", "\"Amp1\" poke 0x50001 [500 1000]"},
         0},
        {"reference impedances",
         [](tesira_device &a) { return a.set_ptg2_ref_impedances(0, 8.0f, 4.0f); },
         {"\"Amp1\" poke 0x50007 [8000 4000]"},
         0},
        {"factors",
         [](tesira_device &a) { return a.set_ptg2_factors(1, 1.41f, 1.52f); },
         {"\"Amp1\" poke 0x5001e [1410 1520]"},
         0},
        {"enable, sequential",
         [](tesira_device &a) { return a.enable_ptg2(5, 1, 1); },
         {"\"Amp1\" poke 0x50021 [1 2]"},
         0},
        {"disable",
         [](tesira_device &a) { return a.enable_ptg2(5, 1, 0); },
         {"\"Amp1\" poke 0x50021 [0 0]"},
         0},
        {"start",
         [](tesira_device &a) { return a.start_ptg2_calibration(0x111); },
         {"\"Amp1\" poke 0x50056 [273]"},
         0},
        // Beyond a scale's ends values map on linearly: the calibration's
        // own reference impedance lies above impedance_scale's 6000 ohm.
        {"reference impedances of 10000 ohm",
         [](tesira_device &a) { return a.set_ptg2_ref_impedances(0, 10000.0f, 10000.0f); },
         {"\"Amp1\" poke 0x50007 [9999999 9999999]"},
         0},
        {"frequency below 10 Hz",
         [](tesira_device &a) { return a.set_ptg2_signal(0, 5, 25000, 1, 1); },
         {"\"Amp1\" poke 0x50001 [1000 1000]", "\"Amp1\" poke 0x50010 [5000 25000000]"},
         0},
        // Values that would become no 32-bit word are refused before
        // anything is sent.
        {"negative impedance",
         [](tesira_device &a) { return a.set_ptg2_ref_impedances(0, -1, 4); },
         {},
         1},
        {"negative amplitude",
         [](tesira_device &a) { return a.set_ptg2_signal(0, 20000, 25000, -1, 0); },
         {},
         1},
        {"frequency beyond every word",
         [](tesira_device &a) { return a.set_ptg2_signal(0, 4300000, 25000, 1, 1); },
         {},
         1},
        {"channel 4", [](tesira_device &a) { return a.set_ptg2_factors(4, 1, 1); }, {}, 1},
    };
    auto amp = make_device();
    for (const Case &c : cases) {
        // One device runs through every case in turn, so each case's commands are isolated only by
        // sent().
        EXPECT_EQ(c.call(*amp), c.code) << c.name;
        EXPECT_EQ(sent(), c.expected) << c.name;
    }

    // A failed first write stops the second.
    server.change_behaviour([](TesiraServerBehaviour &b) {
        b.scripted_replies["\"Amp1\" poke 0x5002b [500 500]"] = "-ERR busy\r\n";
    });
    // The amplitude poke is answered "-ERR", so the frequency poke is never sent.
    EXPECT_EQ(amp->set_ptg2_signal(2, 20000, 25000, 0.5f, 0.5f), 1u);
    EXPECT_EQ(sent(), lines{"\"Amp1\" poke 0x5002b [500 500]"});
}

TEST_F(TesiraDeviceTest, PilotToneEnableWithoutSequentialSupport) {
    server.set_words("Amp1", 0, 4, {17});
    auto amp = make_device();
    // Without sequential support (version 17) the same call writes 1 instead of 2 as the second
    // word.
    EXPECT_EQ(amp->enable_ptg2(5, 1, 1), 0u);
    EXPECT_EQ(sent(), lines{"\"Amp1\" poke 0x50021 [1 1]"});
}

TEST_F(TesiraDeviceTest, CalibrationProgressAndResults) {
    auto amp = make_device();
    // Done means every bit of the mask is set: 0x011 lacks one and gives 0, while 0xFFF has them
    // all plus more and gives 1.
    for (const auto &[word, done] :
         std::vector<std::pair<uint32_t, int>>{{0x011, 0}, {0x111, 1}, {0xFFF, 1}}) {
        server.set_words("Amp1", 5, 87, {word});
        int out = -1;
        EXPECT_EQ(amp->is_ptg2_calibration_done(0x111, out), 0u);
        EXPECT_EQ(out, done) << word;
    }
    // Channel 1's words 21..40: thresholds, impedances, factors.
    std::vector<uint32_t> words(20, 0);
    words[3] = 9000;  // t1 upper threshold
    words[4] = 9500;  // t2 upper
    words[5] = 7000;  // t1 lower
    words[6] = 7500;  // t2 lower
    words[7] = 8000;  // t1 reference
    words[8] = 4000;  // t2 reference
    words[9] = 1410;  // t1 factor
    words[10] = 1520; // t2 factor
    words[14] = 8100; // t1 read
    words[15] = 4100; // t2 read
    server.set_words("Amp1", 5, 21, words);
    sent();
    orv::amp::ptg2_calibration_result r;
    // Channel 1's twenty words start at word 21 = 0x15; each word is divided by 1000, e.g. 9000
    // becomes 9.0 and 1410 becomes 1.41.
    EXPECT_EQ(amp->get_calibration_results(1, r), 0u);
    EXPECT_EQ(sent(), lines{"\"Amp1\" peek 0x50015 20"});
    EXPECT_NEAR(r.t1_upper_threshold, 9.0f, 1e-5);
    EXPECT_NEAR(r.t2_upper_threshold, 9.5f, 1e-5);
    EXPECT_NEAR(r.t1_lower_threshold, 7.0f, 1e-5);
    EXPECT_NEAR(r.t2_lower_threshold, 7.5f, 1e-5);
    EXPECT_NEAR(r.t1_ref_impedance, 8.0f, 1e-5);
    EXPECT_NEAR(r.t2_ref_impedance, 4.0f, 1e-5);
    EXPECT_NEAR(r.t1_read_impedance, 8.1f, 1e-5);
    EXPECT_NEAR(r.t2_read_impedance, 4.1f, 1e-5);
    EXPECT_FLOAT_EQ(r.t1_factor, 1.41f);
    EXPECT_FLOAT_EQ(r.t2_factor, 1.52f);
}

TEST_F(TesiraDeviceTest, SoftResetNeedsItsGuardCode) {
    auto amp = make_device();
    // With no guard code set, the reset is not attempted and the log names the empty setting.
    EXPECT_EQ(amp->soft_reset(), kUnsupported);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log.contains("Soft reset of a tesira amplifier needs its guard code: the setting "
                             "tesira_soft_reset_guard is empty"));
    // A guard must be exactly two unsigned 32-bit numbers: too few, too many, a non-number, a
    // negative, a value past 32 bits or a bare "0x" are each rejected.
    for (const std::string bad : {"", "1", "1 2 3", "x 2", "-1 2", "0x1ffffffff 2", "0x 1"})
        EXPECT_FALSE(amp->set_soft_reset_guard(bad)) << bad;
    EXPECT_EQ(amp->soft_reset(), kUnsupported);
    // Hex and decimal are both accepted and surrounding spaces are ignored; the pair is poked as
    // written to block 0 word 25 (0x19).
    EXPECT_TRUE(amp->set_soft_reset_guard(" 0x0000BEEF  4294967295 "));
    EXPECT_EQ(amp->soft_reset(), 0u);
    EXPECT_EQ(sent(), lines{"\"Amp1\" poke 0x19 [48879 4294967295]"});
}

TEST_F(TesiraDeviceTest, TagsAndValuesThatWouldChangeACommandAreRefused) {
    // The tag holds a quote and CR LF that would end the command and start a second one; the
    // device builds no table and refuses every command for that tag.
    auto amp = make_device("Amp\"1\r\n\"Amp1\" set ampPower false");
    EXPECT_FALSE(amp->params_valid.load());
    std::string name;
    EXPECT_EQ(amp->get_name(name), 1u);
    EXPECT_EQ(amp->set_mute(0, 1), 1u);
    std::vector<uint32_t> words;
    EXPECT_EQ(amp->get_params({0, 3, 3}, words), 1u);
    auto good = make_device();
    // Values holding a line break or a quote are refused too.
    EXPECT_EQ(good->set_attribute("ampName", "x\r\n\"Amp1\" set ampPower false"), 1u);
    EXPECT_EQ(good->set_attribute("ampName", "say \"hi\""), 1u);
    EXPECT_TRUE(sent().empty());
    // The power attribute is still true, so no smuggled command reached the server.
    EXPECT_EQ(server.attribute("Amp1", "ampPower"), "true");
}

// Monitoring and a processing thread use one device at once: every exchange
// keeps to its own reply, and cached reads see whole lines.
TEST_F(TesiraDeviceTest, ConcurrentCallersEachGetTheirOwnReplies) {
    auto amp = make_device();
    server.set_words("Amp1", 5, 0, std::vector<uint32_t>(185, 4242));
    // 150 rounds per thread keep the two callers' exchanges overlapping on the shared device.
    constexpr int kRounds = 150;
    std::atomic<int> wrong{0};
    std::thread monitoring([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::vector<int> status;
            // status[6] is channel 1's signal level, which is 3 in the default monitor data; a
            // mixed-up reply would fail this or the size check.
            if (amp->get_monitor_params(status) != 0 || status.size() != 27 || status[6] != 3)
                ++wrong;
        }
    });
    std::thread processing([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::string name;
            if (amp->get_name(name) != 0 || name != "Main Amp")
                ++wrong;
            int model = 0;
            std::string model_name;
            std::string frame_type;
            if (amp->get_model(model, model_name, frame_type) != 0 || model != 5)
                ++wrong;
            amp->enable_caching();
            param_value value;
            // All 185 words of block 5 are 4242, so any whole line read for this row gives 4242,
            // while a partly filled line would not.
            if (amp->get_single_param(tesira_row("t2_read_impedance", 3), value) != 0 ||
                std::get<uint32_t>(value) != 4242)
                ++wrong;
            amp->disable_caching();
        }
    });
    monitoring.join();
    processing.join();
    EXPECT_EQ(wrong.load(), 0);
    // One connection throughout: no caller's confusion forced a reconnect.
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(TesiraDeviceUnreachable, FailsUntilTheServerAnswersThenBuildsItsTable) {
    CapturedLog log;
    tesira_device amp("127.0.0.2", "Amp1");
    EXPECT_FALSE(amp.params_valid.load());
    std::string name;
    EXPECT_EQ(amp.get_name(name), kUnsupported);
    std::vector<uint32_t> words;
    EXPECT_EQ(amp.get_params({0, 3, 3}, words), kUnsupported);
    std::vector<int> status;
    EXPECT_EQ(amp.get_monitor_params(status), kUnsupported);
    // Every exchange that found no server counted, the version read of the
    // construction too.
    EXPECT_EQ(amp.timeout_streak.load(), 4u);
    EXPECT_TRUE(amp.is_offline());
    EXPECT_FALSE(amp.is_connected());

    SimulatedTesiraServer server(TesiraServerBehaviour{}, "127.0.0.2");
    // The server comes up at the address the device already has; the next call reconnects on its
    // own.
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(amp.get_name(name), 0u); // reconnects first
    std::vector<param_descriptor> rows;
    int which = 0;
    EXPECT_EQ(amp.get_param_list(which, rows), 0u);
    // After reconnecting the device reads the version and builds the full table, 141 rows.
    EXPECT_EQ(rows.size(), 141u);
    EXPECT_TRUE(amp.is_connected());
}

// A server that wants a login the device does not have: nothing is read,
// the page is told the banner, and stored credentials bring it in.
TEST(TesiraDeviceSlow, LoginState) {
    TesiraServerBehaviour behaviour;
    behaviour.require_login = true;
    SimulatedTesiraServer server(behaviour);
    // The device stops at the login prompt and sends no command.
    tesira_device amp(server.address(), "Amp1");
    EXPECT_FALSE(amp.params_valid.load());
    EXPECT_TRUE(server.commands().empty());
    EXPECT_FALSE(amp.is_connected());
    std::string banner = "untouched";
    EXPECT_TRUE(amp.login_required(banner));
    EXPECT_EQ(banner, "\r\nTesiraSim\r");

    amp.set_login("admin", "secret");
    // Storing credentials logs in right away; the version peek follows, and it is the only command
    // the server records.
    EXPECT_TRUE(amp.is_connected());
    banner = "untouched";
    EXPECT_FALSE(amp.login_required(banner));
    EXPECT_EQ(banner, "untouched");
    std::vector<param_descriptor> rows;
    int which = 1;
    EXPECT_EQ(amp.get_param_list(which, rows), 0u);
    EXPECT_EQ(rows.size(), 19u);
    EXPECT_EQ(server.commands(), lines{"\"Amp1\" peek 0x4 1"});
}

} // namespace
