// A frame of a Mirel amplifier through the simulated amplifier, in a network
// namespace of its own: found, read, changed, written and read back, with
// the device made and the amplifiers found as the backend makes and finds
// them.
#include "backend/model/model_json.h"
#include "devices/mirel_network_interface.h"
#include "operations/change_detection.h"
#include "operations/device_makers.h"
#include "operations/frame_reading.h"
#include "operations/frame_transfer.h"
#include "tests/driver/simulated_amplifier.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/network_namespace.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace tovo_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char *amplifier_name = "0000002a:0000001f";

class mirel_frame_test : public operations_fixture {
protected:
    mirel_frame_test() {
        makers.set_network_interface(host_side_address);
        peer.add(typical_amplifier(0x2A, 0x1F));
        add_frame();
        orv::model frame = service.get_generic_model("frames").get(1);
        frame.set("device_id", amplifier_name);
        frame.set("module_class", "5");
        service.get_generic_model("frames").replace(frame);
        amplifier = makers.make_mirel(amplifier_name, "5");
    }
    ~mirel_frame_test() override { makers.set_network_interface(""); }

    std::vector<orv::model> stored_rows() {
        std::vector<orv::model> rows{service.get_generic_model("frames").get(1)};
        for (int id = 11; id <= 14; ++id)
            rows.push_back(service.get_generic_model("channels").get(id));
        return rows;
    }

    std::vector<orv::model> read_rows() {
        std::vector<orv::model> rows;
        EXPECT_EQ(orv::get_frame(amplifier, frame_request(1, "get"), service), 0u) << log.text();
        for (queued_row &queued : take_queued())
            rows.push_back(std::move(queued.row));
        return rows;
    }

    // The HBX texts the amplifier received, without the copies of a retry.
    std::vector<std::string> sent_commands() const {
        std::vector<std::string> texts;
        std::uint32_t last_sequence = 0;
        for (const ReceivedDatagram &d : peer.received_of_type(701)) {
            if (!texts.empty() && d.sequence() == last_sequence)
                continue;
            last_sequence = d.sequence();
            texts.push_back(d.hbx_text());
        }
        return texts;
    }

    // Rows read, merged into the tables as the transactor would.
    void store(const std::vector<orv::model> &rows) {
        service.get_generic_model("frames").update(rows.front());
        for (std::size_t i = 1; i < rows.size(); ++i)
            service.get_generic_model("channels").update(rows[i]);
    }

    const orv::device_makers makers = orv::standard_device_makers();
    SimulatedAmplifierPeer peer;
    std::shared_ptr<orv::amp::device> amplifier;
};

TEST_F(mirel_frame_test, a_frame_written_reads_back_unchanged) {
    ASSERT_NE(amplifier, nullptr);
    std::vector<orv::model> read = read_rows();
    ASSERT_EQ(read.size(), 5u);
    const orv::model &frame = read[0];
    EXPECT_EQ(frame.get_string("frame_type"), "mirel");
    EXPECT_EQ(frame.get_string("model"), "5");
    EXPECT_EQ(frame.get_string("model_name"), "VX-P L");
    EXPECT_EQ(frame.get_string("name"), "Stage Left");
    EXPECT_EQ(frame.get_string("bridged"), "false");
    EXPECT_EQ(frame.get_string("synced"), "true");
    EXPECT_FALSE(frame.has("channel_names")) << "a Mirel device reports no channel names";
    const char *const routed[] = {"Main.Left", "Main.Right", "Sub.Left", "Sub.Right"};
    for (std::size_t c = 0; c < 4; ++c) {
        const orv::model &channel = read[c + 1];
        EXPECT_FALSE(channel.has("name"));
        EXPECT_EQ(channel.get_string("frame_name"), "Stage Left");
        EXPECT_EQ(channel.get_string("routing"), "primary");
        EXPECT_EQ(channel.get_string("routed_name"), routed[c]);
        EXPECT_EQ(channel.get_string("mod_label"), c < 2 ? "Main" : "Sub");
        EXPECT_EQ(channel.get_string("dsp_label"), c % 2 ? "Right" : "Left");
        EXPECT_EQ(channel.get_string("frame_type"), "mirel");
        EXPECT_TRUE(channel.has("mute"));
        EXPECT_TRUE(channel.has("t1_factor"));
    }
    store(read);

    // The page changes a few values and names the channels; the whole frame
    // is written.
    std::vector<orv::model> rows = stored_rows();
    rows[0].set("name", "Stage Right");
    rows[0].set("fuse_type", "1");
    rows[0].set("channel_names", "Front.Left Front.Right Rear.Left Rear.Right");
    for (std::size_t c = 1; c <= 4; ++c)
        rows[c].set("frame_name", "Stage Right");
    rows[2].set("mute", "1");
    rows[3].set("t1_factor", "1.250000");
    service.get_generic_model("frames").replace(rows[0]);
    for (std::size_t c = 1; c <= 4; ++c)
        service.get_generic_model("channels").replace(rows[c]);
    peer.clear_received();
    ASSERT_EQ(orv::put_frame(amplifier, frame_request(1, "put"), service), 0u) << log.text();
    const std::vector<std::string> sent = sent_commands();
    EXPECT_THAT(sent, Contains("Dev.FrameLabel=Stage Right"));
    EXPECT_THAT(sent, Contains("Mod.Mod.Label=#1 Front"));
    EXPECT_THAT(sent, Contains("Mod.Out.Label=#4 Right"));
    EXPECT_THAT(sent, Contains("Dev.Pwr.Mute=2 1"));
    // What the write queues is its own: synced and the labels read after it.
    const std::vector<queued_row> queued = take_queued();
    ASSERT_EQ(queued.size(), 5u);
    EXPECT_EQ(queued[0].row.size(), 2u) << "id and synced";
    EXPECT_EQ(queued[1].row.get_string("routed_name"), "Front.Left");
    EXPECT_EQ(queued[4].row.get_string("routed_name"), "Rear.Right");
    for (const queued_row &row : queued)
        service.get_generic_model(row.table).update(row.row);

    // Read back, nothing differs from what was written.
    read = read_rows();
    ASSERT_EQ(read.size(), 5u);
    orv::model diff;
    EXPECT_FALSE(orv::has_changes_differ(read, stored_rows(), diff)) << log.text();
    EXPECT_EQ(read[0].get_string("name"), "Stage Right");
    EXPECT_EQ(read[0].get_string("fuse_type"), "1");
    EXPECT_EQ(read[2].get_string("mute"), "1");
    EXPECT_EQ(read[3].get_string("t1_factor"), "1.250000");
    EXPECT_EQ(read[1].get_string("mod_label"), "Front");
}

// Values at and beyond the ends of what the Tesira scales cover, as a Mirel
// amplifier reports them (a fuse limit of 0 A, a tone below 10 Hz, a
// reference impedance above 6000 ohm, zero thresholds): what a get reads, a
// put writes back, and the amplifier keeps the same values.
TEST_F(mirel_frame_test, boundary_values_read_are_written_back_unchanged) {
    // Query, the amplifier's reply, and what it says after someone changed
    // the writable values meanwhile (the actual fuse limit is read only).
    const struct {
        const char *query;
        const char *boundary;
        const char *changed;
    } replies[] = {
        {"Dev.Fuse.NominalCurrent?", "0.00 0.00", "16.00 0.00"},
        {"Dev.Vigiltone.Signal?2", "9.99 0.00 0.000 0.000", "10 24000 0.060 0.060"},
        {"Dev.Vigiltone.Threshold?2", "0.00 0.00 0.00 0.00", "1.00 1.00 1.00 1.00"},
        {"Dev.Vigiltone.Factor?2", "0.000 2.500", "1.000 1.000"},
        {"Dev.Vigiltone.RefImp?2", "10000.00 0.00", "8.00 8.00"},
        {"Dev.Vigiltone.RCable?2", "0.00 0.00", "0.50 0.50"},
    };
    peer.with_amplifier(0x2A, 0x1F, [&](SimulatedAmplifier &a) {
        for (const auto &r : replies)
            a.text_replies[r.query] = r.boundary;
    });
    std::vector<orv::model> read = read_rows();
    ASSERT_EQ(read.size(), 5u);
    store(read);

    // The put must restore every value.
    peer.with_amplifier(0x2A, 0x1F, [&](SimulatedAmplifier &a) {
        for (const auto &r : replies)
            a.text_replies[r.query] = r.changed;
    });
    ASSERT_EQ(orv::put_frame(amplifier, frame_request(1, "put"), service), 0u) << log.text();
    take_queued();
    const std::vector<orv::model> again = read_rows();
    ASSERT_EQ(again.size(), 5u);
    orv::model diff;
    EXPECT_FALSE(orv::has_changes_differ(again, stored_rows(), diff)) << orv::as_json(diff);
    EXPECT_EQ(again[0].get_string("fuse_current_limit"), "0.000000");
    EXPECT_EQ(again[2].get_string("t1_frequency"), "9.990000");
    EXPECT_EQ(again[2].get_string("t1_ref_impedance"), "10000.000000");
    EXPECT_EQ(again[2].get_string("t2_factor"), "2.500000");
    EXPECT_EQ(again[2].get_string("t1_lower_threshold"), "0.000000");
}

TEST_F(mirel_frame_test, the_amplifiers_found_are_named_as_frames_bind_them) {
    SimulatedAmplifier second = typical_amplifier(0xDEADBEEF, 0x00000007);
    second.module_class = 2;
    peer.add(second);
    const std::vector<orv::discovered_amplifier> found = makers.discover();
    std::vector<std::string> named;
    for (const orv::discovered_amplifier &amplifier : found)
        named.push_back(amplifier.name + "/" + std::to_string(amplifier.module_class));
    EXPECT_THAT(named, UnorderedElementsAre("0000002a:0000001f/5", "deadbeef:00000007/2"));

    // What a frame bound to it names makes a device that answers.
    const std::shared_ptr<orv::amp::device> device = makers.make_mirel("deadbeef:00000007", "2");
    ASSERT_NE(device, nullptr);
    std::string name;
    EXPECT_EQ(device->get_name(name), 0u);
    EXPECT_EQ(name, "Stage Left");
}

TEST_F(mirel_frame_test, discovery_goes_out_on_the_interface_chosen) {
    // The far end of the pair: the broadcast leaves from there, and the
    // amplifier sees the datagram come from that address.
    makers.set_network_interface(device_side_address);
    peer.clear_received();
    EXPECT_EQ(makers.discover().size(), 1u);
    const std::vector<ReceivedDatagram> requests = peer.received_of_type(4);
    ASSERT_FALSE(requests.empty());
    for (const ReceivedDatagram &request : requests)
        EXPECT_EQ(request.sender_address, 0xC633640Au) << "198.51.100.10";
}

} // namespace
} // namespace tovo_test
