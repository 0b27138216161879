// A project with an amplifier behind a simulated Tesira server, from the
// association to syncs, monitoring, the design exchange and the factory
// reset, through the real backend and only as the page drives it. Each case
// runs in a network namespace of its own; the server listens on
// 198.51.100.10:23 and the backend reaches it across the veth pair.
#include "catalogue/tesira_param_table.h"
#include "tests/devices/simulated_tesira_server.h"
#include "tests/operations/device_backend.h"
#include "tests/support/network_namespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tovo_test {
namespace {

// Frame 1 "Stage" with channels 1-4 whose attenuation the project sets to
// -3 dB; not yet bound to an amplifier.
constexpr const char *stage_project =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>"
    "<settings><setting><id>1</id></setting></settings>"
    "<frames><frame><id>1</id><name>Stage</name><channels>1 2 3 4</channels></frame></frames>"
    "<channels>"
    "<channel><id>1</id><frame_id>1</frame_id><name>L</name><attenuation>-3.000000</attenuation>"
    "</channel>"
    "<channel><id>2</id><frame_id>1</frame_id><name>R</name><attenuation>-3.000000</attenuation>"
    "</channel>"
    "<channel><id>3</id><frame_id>1</frame_id><name>Sub</name><attenuation>-3.000000</attenuation>"
    "</channel>"
    "<channel><id>4</id><frame_id>1</frame_id><name>Fill</name><attenuation>-3.000000</attenuation>"
    "</channel>"
    "</channels></configuration>\n";

// Attenuation words: 0.25 dB a step.
constexpr std::uint32_t minus_3_db = 12;
constexpr std::uint32_t minus_6_db = 24;
constexpr std::uint32_t minus_20_db = 80;

// The word that holds `key` (of channel `channel`, or of the frame for -1).
std::pair<int, int> word_of(const std::string &key, int channel) {
    for (const orv::amp::param_descriptor &row : orv::amp::tesira_param_table(true).all)
        if (row.key == key && row.channel == channel) {
            const orv::amp::tesira_param_address *address = row.tesira_address();
            return {address->block_type, address->word_index};
        }
    ADD_FAILURE() << "no word for " << key << " " << channel;
    return {0, 0};
}

class TesiraEndToEnd : public device_backend {
protected:
    TesiraEndToEnd() : server(TesiraServerBehaviour{}, device_side_address) {
        server.set_attribute("Amp1", "ampName", "\"Stage\"");
        // Settings as an installed amplifier has them: a 16 A fuse limit,
        // pilot tones at 1 and 2 kHz (a calibration refuses tones below 1 Hz).
        set_word("fuse_current_limit", -1, 160);
        for (int c = 0; c < 4; ++c) {
            set_word("t1_frequency", c, 1000000);
            set_word("t2_frequency", c, 2000000);
            set_word("attenuation", c, minus_3_db);
        }
        set_word("attenuation", 1, minus_6_db); // changed at the amplifier
    }

    void set_word(const std::string &key, int channel, std::uint32_t word) {
        const auto [block, index] = word_of(key, channel);
        server.set_words("Amp1", block, index, {word});
    }
    std::uint32_t word(const std::string &key, int channel) {
        const auto [block, index] = word_of(key, channel);
        return server.words("Amp1", block).at(static_cast<std::size_t>(index));
    }

    // Starts the backend on the stage project and binds frame 1 to Amp1 as
    // the page does.
    void start_bound(websocket_client *&page) {
        start(stage_project);
        page_.emplace();
        page = &*page_;
        ASSERT_TRUE(page->wait_for("new front end connected"));
        ASSERT_EQ(run_job(*page, {{"method", "assoc_tesira"},
                                  {"server_address", device_side_address},
                                  {"instance_tag", "Amp1"}}),
                  "done");
        const ptree frame = row("frames", "1");
        ASSERT_EQ(attribute(frame, "device_id"), "Amp1");
        ASSERT_EQ(attribute(frame, "frame_type"), "tesira");
        ASSERT_EQ(attribute(frame, "server_address"), device_side_address);
        for (const char *id : {"1", "2", "3", "4"})
            ASSERT_EQ(attribute(row("channels", id), "device_id"), "Amp1");
    }

    SimulatedTesiraServer server;
    std::optional<websocket_client> page_;
};

TEST_F(TesiraEndToEnd, GetReportsTheDifferenceAndRollbackWritesTheCopyBack) {
    websocket_client *page = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_bound(page));

    const std::string get_id = run_sync(*page, "get");
    const ptree get = row("requests", get_id);
    EXPECT_EQ(attribute(get, "any_disconnected"), "false");
    EXPECT_NE(attribute(get, "transaction_time"), "<absent>");
    const std::vector<ptree> frames_read = frame_requests(attribute(get, "transaction_id"));
    ASSERT_EQ(frames_read.size(), 1u);
    EXPECT_EQ(attribute(frames_read[0], "method"), "get");
    EXPECT_EQ(attribute(frames_read[0], "status"), "done");

    // The one value the amplifier holds otherwise: channel 2 (position 1).
    const auto records = diff_records(attribute(get, "diff_result"));
    ASSERT_EQ(records.size(), 1u) << attribute(get, "diff_result");
    ASSERT_EQ(records[0].size(), 9u);
    EXPECT_EQ(records[0][0], "Amp1");
    EXPECT_EQ(records[0][1], "1");
    EXPECT_EQ(records[0][2], "attenuation");
    EXPECT_EQ(std::stod(records[0][3]), -3.0);
    EXPECT_EQ(std::stod(records[0][4]), -6.0);
    EXPECT_EQ(records[0][7], "R");
    EXPECT_EQ(std::stod(attribute(row("channels", "2"), "attenuation")), -6.0);
    EXPECT_EQ(attribute(row("frames", "1"), "synced"), "true");

    // Rollback: the project is the copy again and goes to the amplifier.
    std::string rollback_id;
    const std::string heard = run_job(*page,
                                      {{"method", "sync"},
                                       {"status", "rollback"},
                                       {"sync_request_id", get_id},
                                       {"current_config", attribute(get, "current_config")}},
                                      &rollback_id);
    EXPECT_NE(heard, "fail");
    EXPECT_EQ(wait_for_request_end(rollback_id), "done") << backend.read_log();
    const ptree rollback = row("requests", rollback_id);
    EXPECT_EQ(attribute(rollback, "direction"), "put");
    EXPECT_NE(attribute(rollback, "transaction_id"), attribute(get, "transaction_id"));
    EXPECT_EQ(attribute(row("requests", get_id), "status"), "done");
    EXPECT_EQ(std::stod(attribute(row("channels", "2"), "attenuation")), -3.0);
    EXPECT_EQ(word("attenuation", 1), minus_3_db);
    EXPECT_EQ(backend.read_log().find("Unhandled exception"), std::string::npos);
}

// The server dies in the middle of a get's parameters: the sync reports the
// frame disconnected and no row takes what was read before.
TEST_F(TesiraEndToEnd, AGetThatLosesItsServerReportsItDisconnected) {
    websocket_client *page = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_bound(page));
    const std::string synced_before = attribute(row("frames", "1"), "synced");
    // Block 18 is read by a get only, never by the monitoring.
    server.change_behaviour([](TesiraServerBehaviour &b) { b.lost_at = "\"Amp1\" peek 0x12"; });

    const std::string get_id = run_sync(*page, "get");
    const ptree get = row("requests", get_id);
    EXPECT_EQ(attribute(get, "any_disconnected"), "true") << backend.read_log();
    const std::vector<ptree> frames_read = frame_requests(attribute(get, "transaction_id"));
    ASSERT_EQ(frames_read.size(), 1u);
    EXPECT_EQ(attribute(frames_read[0], "status"), "fail");
    // The amplifier's -6 dB was read before the server died; the project keeps its own.
    EXPECT_EQ(std::stod(attribute(row("channels", "2"), "attenuation")), -3.0);
    EXPECT_EQ(attribute(row("frames", "1"), "synced"), synced_before);
    EXPECT_EQ(log_count(backend, "The amplifier stopped answering during the parameter read"), 1u);
}

TEST_F(TesiraEndToEnd, CancelRestoresTheProjectAndLeavesTheAmplifierAlone) {
    websocket_client *page = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_bound(page));

    const std::string get_id = run_sync(*page, "get");
    ASSERT_EQ(std::stod(attribute(row("channels", "2"), "attenuation")), -6.0);
    const std::size_t commands_before = server.commands().size();

    // A page cannot name a file of its own choosing to restore from.
    EXPECT_EQ(run_job(*page, {{"method", "sync"},
                              {"status", "cancel"},
                              {"sync_request_id", "999"},
                              {"current_config", backend.folder() + "/configuration_tovo.xml"}}),
              "fail");
    EXPECT_EQ(std::stod(attribute(row("channels", "2"), "attenuation")), -6.0);

    std::string cancel_id;
    EXPECT_EQ(run_job(*page,
                      {{"method", "sync"},
                       {"status", "cancel"},
                       {"sync_request_id", get_id},
                       {"current_config", attribute(row("requests", get_id), "current_config")}},
                      &cancel_id),
              "done");
    EXPECT_EQ(std::stod(attribute(row("channels", "2"), "attenuation")), -3.0);
    EXPECT_EQ(attribute(row("requests", get_id), "status"), "done");
    EXPECT_TRUE(eventually([&] { return request("GET", "/requests/" + cancel_id).status == 404; }))
        << "a finished cancel leaves the requests";

    // Nothing was written to the amplifier: it keeps its own value, and no
    // poke went out (monitoring only reads).
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(word("attenuation", 1), minus_6_db);
    const std::vector<std::string> commands = server.commands();
    for (std::size_t i = commands_before; i < commands.size(); ++i)
        EXPECT_EQ(commands[i].find("poke"), std::string::npos) << commands[i];
}

TEST_F(TesiraEndToEnd, PutWritesTheProjectToTheAmplifier) {
    websocket_client *page = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_bound(page));
    run_sync(*page, "get");

    // An edit of a bound channel goes to the amplifier at once.
    const auto edited =
        request("PUT", "/channels/3", json_object({{"id", "3"}, {"attenuation", "-12.500000"}}));
    ASSERT_EQ(edited.status, 200) << edited.raw;
    EXPECT_TRUE(eventually([&] { return word("attenuation", 2) == 50u; })) << backend.read_log();

    // Someone turns channels 1 and 3 down at the amplifier; a put writes the
    // project back over it.
    set_word("attenuation", 0, minus_20_db);
    set_word("attenuation", 2, minus_20_db);
    std::string status;
    const std::string put_id = run_sync(*page, "put", &status);
    EXPECT_EQ(status, "done") << backend.read_log();
    EXPECT_EQ(word("attenuation", 0), minus_3_db);
    EXPECT_EQ(word("attenuation", 1), minus_6_db);
    EXPECT_EQ(word("attenuation", 2), 50u);
    const std::vector<ptree> written =
        frame_requests(attribute(row("requests", put_id), "transaction_id"));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(attribute(written[0], "method"), "put");
    EXPECT_EQ(attribute(written[0], "status"), "done");
    EXPECT_EQ(attribute(row("frames", "1"), "synced"), "true");

    EXPECT_EQ(run_job(*page, {{"method", "sync"}, {"status", "start"}, {"direction", "sideways"}}),
              "fail");
}

TEST_F(TesiraEndToEnd, MonitoringReportsAChannelFaultWithinAFewPassesAndClearsIt) {
    websocket_client *page = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_bound(page));
    ASSERT_TRUE(wait_for_attribute("channels", "1", "mon_load_status", "0"))
        << "monitoring never reported the good load";
    ASSERT_EQ(request("POST", "/api/subscribe/",
                      "{\"type\":\"channels\",\"id\":\"1\",\"attr\":\"mon_load_status\"}")
                  .status,
              200);

    using clock = std::chrono::steady_clock;
    auto injected = clock::now();
    server.set_attribute("Amp1", "monitorData", tesira_monitor_data(kTesiraChannelNoLoad));
    std::optional<std::string> level;
    while ((level = next_event_value(*page, "channels", "1", "mon_load_status", 10s)) &&
           *level != "2")
        ;
    ASSERT_EQ(level, std::optional<std::string>("2"));
    // A pass a second reports the change; one that waited for the 15 s
    // offline retry, or an event that never came, would take far longer.
    // 5 s leaves a loaded machine room for several late passes.
    EXPECT_LT(clock::now() - injected, 5s);
    const ptree channel = row("channels", "1");
    EXPECT_NE(attribute(channel, "mon_load_reason"), "");
    const ptree frame = row("frames", "1");
    EXPECT_EQ(attribute(frame, "mon_chs_load_status"), "2");
    EXPECT_EQ(attribute(frame, "mon_chs_load_reason"), attribute(channel, "mon_load_reason"));
    EXPECT_EQ(attribute(row("channels", "2"), "mon_load_status"), "0");

    injected = clock::now();
    server.set_attribute("Amp1", "monitorData", tesira_monitor_data(kTesiraChannelOk));
    while ((level = next_event_value(*page, "channels", "1", "mon_load_status", 10s)) &&
           *level != "0")
        ;
    ASSERT_EQ(level, std::optional<std::string>("0"));
    EXPECT_LT(clock::now() - injected, 5s);
    EXPECT_TRUE(wait_for_attribute("frames", "1", "mon_chs_load_status", "0"));
    EXPECT_EQ(attribute(row("channels", "1"), "mon_network_status"), "online");
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
}

TEST_F(TesiraEndToEnd, ExportThenImportTheSameFile) {
    server.set_attribute("Amp1", "ampName", "\"Balcony\"");
    start(empty_project);
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    const std::string design = backend.folder() + "/design.xml";
    write_file(design, "<?xml version=\"1.0\"?><Tesira><Blocks>"
                       "<ORVELUND_AMP instanceTag=\"Amp1\" proxyIPAddress=\"198.51.100.10\">"
                       "<ampName>Balcony</ampName></ORVELUND_AMP></Blocks></Tesira>");

    // The design binds a new frame, whose get reads the amplifier.
    EXPECT_EQ(run_job(page, {{"method", "import_tesira"}, {"input_path", design}}), "done");
    std::string balcony;
    for (const ptree &frame : rows("frames"))
        if (attribute(frame, "name") == "Balcony")
            balcony = attribute(frame, "id");
    ASSERT_FALSE(balcony.empty());
    EXPECT_TRUE(wait_for_attribute("frames", balcony, "model", "5")) << backend.read_log();
    EXPECT_TRUE(wait_for_attribute("frames", balcony, "synced", "true"));

    // Exports go outside the backend's own folders.
    const std::string exported = backend.home() + "/export.xml";
    EXPECT_EQ(run_job(page, {{"method", "export_tesira"}, {"output_path", exported}}), "done");
    const std::string file = backend.read_file(exported);
    EXPECT_EQ(file, request("GET", "/api/export/tesira/").body);
    EXPECT_NE(file.find("<Frame model=\"VX-P T\">"), std::string::npos) << file;
    EXPECT_NE(file.find("<Name>Balcony</Name>"), std::string::npos) << file;
    EXPECT_NE(file.find("<Channels count=\"4\">"), std::string::npos) << file;

    // The export is a system document for the design software, not a list
    // of amplifier blocks: importing it back refuses it and changes nothing.
    // The monitor's own keys are left out of the rows, and an autosave that
    // fell between the two looks at the file (it writes the changes the
    // import and the monitoring made before) sends the refused import round
    // once more: only the backend's own autosave logs that line.
    const auto autosaves = [&] { return log_count(backend, "Writing configuration to disk..."); };
    std::string frames_before, saved_before, frames_after, saved_after;
    for (int round = 0; round < 3; ++round) {
        const std::size_t autosaves_before = autosaves();
        frames_before = rows_without_monitoring("frames");
        saved_before = backend.read_file(backend.folder() + "/configuration_tovo.xml");
        EXPECT_EQ(run_job(page, {{"method", "import_tesira"}, {"input_path", exported}}), "fail");
        frames_after = rows_without_monitoring("frames");
        saved_after = backend.read_file(backend.folder() + "/configuration_tovo.xml");
        if (autosaves() == autosaves_before)
            break;
    }
    EXPECT_EQ(frames_after, frames_before);
    EXPECT_EQ(saved_after, saved_before);

    // The design itself imported again binds the same frame, no second one.
    EXPECT_EQ(run_job(page, {{"method", "import_tesira"}, {"input_path", design}}), "done");
    EXPECT_EQ(rows("frames").size(), 1u);
    EXPECT_EQ(rows("channels").size(), 4u);
    EXPECT_EQ(backend.read_log().find("Unhandled exception"), std::string::npos);
}

TEST_F(TesiraEndToEnd, FactoryResetNeedsTheGuardCodeAndMarksTheFrameUnsynced) {
    websocket_client *page = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_bound(page));
    run_sync(*page, "get");
    ASSERT_EQ(attribute(row("frames", "1"), "synced"), "true");
    const auto guard = [&] {
        const std::vector<std::uint32_t> block = server.words("Amp1", 0);
        return std::make_pair(block.at(25), block.at(26));
    };
    const auto untouched = guard();

    // Without the guard code the amplifier is not reset and nothing changes.
    const std::vector<std::pair<std::string, std::string>> reset = {
        {"method", "factory_reset"}, {"device_id", "Amp1"}, {"frame_id", "1"}};
    EXPECT_EQ(run_job(*page, reset), "fail");
    EXPECT_EQ(guard(), untouched);
    EXPECT_EQ(attribute(row("frames", "1"), "synced"), "true");

    const auto stored =
        request("PUT", "/settings/1",
                json_object({{"id", "1"}, {"tesira_soft_reset_guard", "0x0000BEEF 7"}}));
    ASSERT_EQ(stored.status, 200) << stored.raw;
    EXPECT_EQ(run_job(*page, reset), "done") << backend.read_log();
    EXPECT_EQ(guard(), std::make_pair(std::uint32_t{0xBEEF}, std::uint32_t{7}));
    EXPECT_TRUE(wait_for_attribute("frames", "1", "synced", "false"));
    for (const char *id : {"1", "2", "3", "4"})
        EXPECT_TRUE(wait_for_attribute("channels", id, "last_calibrated", "none")) << id;

    // A device the registry does not hold is never reset.
    EXPECT_EQ(
        run_job(*page, {{"method", "factory_reset"}, {"device_id", "Amp9"}, {"frame_id", "1"}}),
        "fail");
}

// A pilot-tone calibration as the page starts it. The calibration's own
// reference impedance, 10000 ohm, lies beyond impedance_scale's 6000 and
// must still reach the amplifier; the results come back to the channel row.
TEST_F(TesiraEndToEnd, APilotToneCalibrationRunsThroughThePage) {
    websocket_client *page = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_bound(page));
    run_sync(*page, "get");
    // The amplifier reports every calibration finished at its first poll.
    server.set_words("Amp1", 5, 87, {0xFFF});
    // Channel 1's results: its read impedances (words 21 + 14, 21 + 15).
    server.set_words("Amp1", 5, 21 + 14, {8000, 7500});

    const std::string status = run_job(*page, {{"method", "calibrate"},
                                               {"calibration_type", "ptg2"},
                                               {"device_id", "Amp1"},
                                               {"frame_id", "1"},
                                               {"channel_id", "2"}});
    EXPECT_EQ(status, "done") << backend.read_log();
    const std::vector<std::uint32_t> block = server.words("Amp1", 5);
    EXPECT_EQ(block.at(21 + 7), 9999999u) << "t1 reference impedance, 10000 ohm";
    EXPECT_EQ(block.at(21 + 8), 9999999u) << "t2 reference impedance, 10000 ohm";
    EXPECT_NE(block.at(86) & 0x222u, 0u) << "the calibration of channel 1 started";
    EXPECT_EQ(block.at(21 + 12), 0u) << "the tones are off again";

    EXPECT_TRUE(wait_for_attribute("channels", "2", "t1_read_impedance", "8.000001"))
        << backend.read_log();
    const ptree channel = row("channels", "2");
    EXPECT_EQ(attribute(channel, "t2_read_impedance"), "7.500000");
    EXPECT_NEAR(std::stod(attribute(channel, "t1_ref_impedance")), 10000.0, 0.01);
    EXPECT_NE(attribute(channel, "last_calibrated"), "");
    EXPECT_EQ(attribute(channel, "enabled_tones"), "0");
}

} // namespace
} // namespace tovo_test
