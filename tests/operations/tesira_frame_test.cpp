// A frame of a Tesira-hosted amplifier through the simulated Tesira server, in
// a network namespace of its own: read, changed, written and read back.
#include "backend/service/settings.h"
#include "catalogue/tesira_param_table.h"
#include "devices/tesira_device.h"
#include "operations/change_detection.h"
#include "operations/device_handlers.h"
#include "operations/frame_reading.h"
#include "operations/frame_transfer.h"
#include "tests/devices/simulated_tesira_server.h"
#include "tests/operations/operations_fixture.h"

#include <gtest/gtest.h>

namespace tovo_test {
namespace {

class tesira_frame_test : public operations_fixture {
protected:
    tesira_frame_test() {
        const int frame_id = add_frame({{"server_address", server.address()}});
        // bound to the simulated amplifier block
        orv::model frame = service.get_generic_model("frames").get(frame_id);
        frame.set("device_id", "Amp1");
        service.get_generic_model("frames").replace(frame);
        // Plausible values where the store's default word lies below a
        // scale (a write would refuse the value read): a 16 A fuse limit and
        // pilot tones at 1 and 2 kHz.
        set_word("fuse_current_limit", -1, 160);
        for (int c = 0; c < 4; ++c) {
            set_word("t1_frequency", c, 1000000);
            set_word("t2_frequency", c, 2000000);
        }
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

// The guard code a reset needs comes from settings row 1 at each reset.
TEST_F(tesira_frame_test, factory_reset_writes_the_guard_code_of_the_settings) {
    service.devices.devices["Amp1"] = {amplifier, server.address()};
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
