// A frame of a Tesira-hosted amplifier through the simulated Tesira server, in
// a network namespace of its own: read, changed, written and read back.
#include "backend/service/settings.h"
#include "catalogue/tesira_param_table.h"
#include "devices/tesira_device.h"
#include "operations/change_detection.h"
#include "operations/device_handlers.h"
#include "operations/frame_reading.h"
#include "operations/frame_rows.h"
#include "operations/frame_transfer.h"
#include "operations/monitoring.h"
#include "tests/devices/simulated_tesira_server.h"
#include "tests/operations/operations_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovo_test {
namespace {

class tesira_frame_test : public operations_fixture {
protected:
    tesira_frame_test() {
        const int frame_id =
            add_frame({{"frame_type", "tesira"}, {"server_address", server.address()}});
        // bound to the simulated amplifier block
        orv::model frame = service.get_generic_model("frames").get(frame_id);
        frame.set("device_id", "Amp1");
        service.get_generic_model("frames").replace(frame);
        // The store's words stay as they are: zero lies below the low end of
        // the fuse current and frequency scales, as an amplifier may report.
        amplifier = std::make_shared<orv::amp::tesira_device>(server.address(), "Amp1");
    }

    void set_word(const std::string &key, int channel, std::uint32_t word) {
        for (const orv::amp::param_descriptor &row : orv::amp::tesira_param_table(true).all) {
            if (row.key == key && row.channel == channel) {
                const orv::amp::tesira_param_address *address = row.tesira_address();
                server.set_words("Amp1", address->block_type, address->word_index, {word});
            }
        }
    }

    std::vector<orv::model> stored_rows() {
        std::vector<orv::model> rows{service.get_generic_model("frames").get(1)};
        for (int id = 11; id <= 14; ++id)
            rows.push_back(service.get_generic_model("channels").get(id));
        return rows;
    }

    SimulatedTesiraServer server;
    std::shared_ptr<orv::amp::device> amplifier;
};

TEST_F(tesira_frame_test, a_frame_written_reads_back_unchanged) {
    ASSERT_EQ(orv::get_frame(amplifier, frame_request(1, "get"), service), 0u);
    apply_queued();
    std::vector<orv::model> rows = stored_rows();
    EXPECT_EQ(rows[0].get_string("frame_type"), "tesira");
    EXPECT_EQ(rows[0].get_string("synced"), "true");
    ASSERT_TRUE(rows[2].has("attenuation"));
    ASSERT_TRUE(rows[3].has("sensitivity"));

    // The page changes two values; the whole frame is written.
    rows[2].set("attenuation", "-12.500000");
    rows[3].set("sensitivity", std::to_string(rows[3].get<int>("sensitivity") + 1));
    service.get_generic_model("channels").replace(rows[2]);
    service.get_generic_model("channels").replace(rows[3]);
    ASSERT_EQ(orv::put_frame(amplifier, frame_request(1, "put"), service), 0u) << log.text();
    apply_queued();
    EXPECT_EQ(server.words("Amp1", 2)[1 + 5 * 1], 50u) << "attenuation -12.5 dB";

    // Read back, nothing differs from what was written.
    ASSERT_EQ(orv::get_frame(amplifier, frame_request(1, "get"), service), 0u);
    std::vector<orv::model> read;
    for (queued_row &queued : take_queued())
        read.push_back(std::move(queued.row));
    orv::model diff;
    EXPECT_FALSE(orv::has_changes_differ(read, stored_rows(), diff)) << log.text();
    EXPECT_EQ(read[2].get_string("attenuation"), "-12.500000");
    EXPECT_EQ(read[3].get_string("sensitivity"), rows[3].get_string("sensitivity"));
}

// Words at and below the low end of every scale, as an amplifier may report
// them: what a get reads, a put writes back word for word.
TEST_F(tesira_frame_test, boundary_words_read_are_written_back_unchanged) {
    std::vector<orv::amp::param_descriptor> params;
    ASSERT_EQ(amplifier->get_param_list(orv::all_params_list, params), 0u);
    struct scaled_word {
        std::string row;
        int block;
        int index;
        orv::linear_scale<unsigned, float> scale;
    };
    std::vector<scaled_word> scaled;
    for (const orv::amp::param_descriptor &row : params) {
        const auto *scale = std::get_if<orv::linear_scale<unsigned, float>>(&row.conversion);
        if (scale == nullptr || row.read_only)
            continue;
        const orv::amp::tesira_param_address *address = row.tesira_address();
        scaled.push_back({row.key + " " + std::to_string(row.channel), address->block_type,
                          address->word_index, *scale});
    }
    ASSERT_GT(scaled.size(), 20u);

    const struct {
        const char *name;
        std::uint32_t (*word)(const orv::linear_scale<unsigned, float> &);
    } rounds[] = {
        {"at the low end", [](const auto &scale) { return scale.from_lo; }},
        {"one below the low end",
         [](const auto &scale) { return scale.from_lo == 0 ? 0u : scale.from_lo - 1; }},
        {"zero", [](const auto &) { return 0u; }},
    };
    for (const auto &round : rounds) {
        for (const scaled_word &w : scaled)
            server.set_words("Amp1", w.block, w.index, {round.word(w.scale)});
        ASSERT_EQ(orv::get_frame(amplifier, frame_request(1, "get"), service), 0u) << round.name;
        apply_queued();
        // The amplifier is changed meanwhile; the put must restore every word.
        for (const scaled_word &w : scaled)
            server.set_words("Amp1", w.block, w.index, {w.scale.from_hi});
        ASSERT_EQ(orv::put_frame(amplifier, frame_request(1, "put"), service), 0u)
            << round.name << "\n"
            << log.text();
        apply_queued();
        for (const scaled_word &w : scaled)
            EXPECT_EQ(server.words("Amp1", w.block).at(static_cast<std::size_t>(w.index)),
                      round.word(w.scale))
                << w.row << ", " << round.name;
    }
}

// A server lost during a get's parameters, half-way or at the last one: what
// was read is not the amplifier's state, so the read fails as for an
// amplifier that stops answering (13) and nothing is queued.
TEST_F(tesira_frame_test, a_get_that_loses_its_server_fails_and_queues_nothing) {
    struct lost_server {
        const char *name;
        const char *lost_at;
        bool silently;
    };
    // Block 18 lies half-way through the read; block 32 word 69
    // (fuse_actual_limit, read alone) is its last read.
    const lost_server cases[] = {
        {"the server dies half-way", "\"Amp1\" peek 0x12", false},
        {"the server hangs half-way", "\"Amp1\" peek 0x12", true},
        {"the server dies at the last parameter", "\"Amp1\" peek 0x200045 1", false},
    };
    int host = 2;
    for (const lost_server &c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own: the lost one cannot serve the next case.
        TesiraServerBehaviour behaviour;
        behaviour.lost_at = c.lost_at;
        behaviour.lost_silently = c.silently;
        SimulatedTesiraServer lost(behaviour, "127.0.0." + std::to_string(host++));
        const auto device = std::make_shared<orv::amp::tesira_device>(lost.address(), "Amp1");
        EXPECT_EQ(orv::get_frame(device, frame_request(1, "get"), service), 13u) << log.text();
        EXPECT_TRUE(take_queued().empty());
        const std::vector<std::string> commands = lost.commands();
        EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [&](const std::string &line) {
            return line.rfind(c.lost_at, 0) == 0;
        })) << "the parameters were being read";
        EXPECT_TRUE(log.contains("The amplifier stopped answering during the parameter read"));
    }
}

// An error reply is an answer: the server and its amplifier are there. One
// "-ERR" to the monitor read leaves the amplifier online and read again at
// the next pass; three failed reads in a row make it offline.
TEST_F(tesira_frame_test, an_error_reply_to_the_monitor_read_is_an_answer) {
    const std::string monitor_read = "\"Amp1\" get monitorData";
    const auto monitor_reads = [&] {
        const std::vector<std::string> lines = server.commands();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
            return line.rfind(monitor_read, 0) == 0;
        });
    };
    const auto answer_errors = [&](bool errors) {
        server.change_behaviour([&](TesiraServerBehaviour &b) {
            if (errors)
                b.scripted_replies[monitor_read + " "] = "-ERR busy\r\n";
            else
                b.scripted_replies.clear();
        });
    };
    // One pass; what the frame row shows after it.
    const auto pass = [&] {
        EXPECT_EQ(orv::fetch_monitor_data(amplifier, frame_request(1, "get_monitor"), service), 0u);
        apply_queued();
        return service.get_generic_model("frames").get(1).get_string_or("mon_network_status", "");
    };
    ASSERT_EQ(pass(), "online");

    answer_errors(true);
    EXPECT_EQ(pass(), "online") << log.text();
    EXPECT_FALSE(amplifier->is_offline());
    answer_errors(false);
    const auto reads_before = monitor_reads();
    EXPECT_EQ(pass(), "online");
    EXPECT_EQ(monitor_reads(), reads_before + 1) << "the next pass reads it";

    answer_errors(true);
    EXPECT_EQ(pass(), "online");
    EXPECT_EQ(pass(), "online");
    EXPECT_EQ(pass(), "offline") << "the third error in a row";
    EXPECT_TRUE(amplifier->is_offline());
}

// The guard code a reset needs comes from settings row 1 at each reset.
TEST_F(tesira_frame_test, factory_reset_writes_the_guard_code_of_the_settings) {
    service.devices.devices["Amp1"] = {amplifier, server.address(), ""};
    const auto reset = [&](const char *setting) {
        orv::model settings = orv::get_settings(service);
        settings.set(orv::amp::tesira_soft_reset_guard_setting, setting);
        orv::set_setting(service, settings);
        orv::model request = frame_request(1, "factory_reset");
        orv::handle_factory_reset(request, service);
        take_queued();
        return request.get_string("status");
    };
    EXPECT_EQ(reset(""), "fail");
    EXPECT_EQ(reset("0x12 3 4"), "fail");
    EXPECT_TRUE(log.contains("is not two 32-bit numbers: 0x12 3 4")) << log.text();
    EXPECT_EQ(server.words("Amp1", 0)[25], 0u) << "nothing written without a code";
    EXPECT_EQ(reset("0xBEEF 4294967295"), "done");
    EXPECT_EQ(server.words("Amp1", 0)[25], 0xBEEFu);
    EXPECT_EQ(server.words("Amp1", 0)[26], 0xFFFFFFFFu);
}

} // namespace
} // namespace tovo_test
