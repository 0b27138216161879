// What only a Mirel device is asked for: its routing and labels while a frame
// is read or written, and the device id a frame's binding names.
#include "operations/device_family.h"
#include "operations/device_makers.h"
#include "operations/frame_reading.h"
#include "operations/frame_transfer.h"
#include "tests/operations/operations_fixture.h"
#include "tests/operations/scripted_mirel_device.h"

#include <gmock/gmock.h>

#include <optional>

namespace tovo_test {
namespace {

using ::testing::ElementsAre;

// Four fresh channel rows, as a read makes them.
std::vector<orv::model> four_channels() {
    std::vector<orv::model> channels;
    for (int id = 11; id <= 14; ++id)
        channels.emplace_back(id);
    return channels;
}

// Each route string has one column per output, and "X" marks an output that the route feeds. With
// every column "-" no output is fed.
std::array<std::string, orv::amp::mirel_route_count> unrouted() {
    std::array<std::string, orv::amp::mirel_route_count> routes;
    routes.fill("- - - -");
    return routes;
}

// mirel is a scripted Mirel device. The fixture's *device is not one, and the first case contrasts
// the two.
class mirel_family_test : public operations_fixture {
protected:
    scripted_mirel_device mirel;
};

// A non-Mirel device gets result 1 from each call. Nothing is sent to it, routes stay empty, and
// the channel rows keep only their id.
TEST_F(mirel_family_test, only_a_mirel_device_is_asked_for_routes) {
    EXPECT_TRUE(orv::is_mirel_device(mirel));
    EXPECT_FALSE(orv::is_mirel_device(*device));

    std::vector<std::string> routes;
    EXPECT_EQ(orv::query_mirel_routes(*device, routes), 1u);
    EXPECT_TRUE(routes.empty());
    EXPECT_TRUE(device->calls().empty());

    std::vector<orv::model> channels = four_channels();
    EXPECT_EQ(orv::read_routing(*device, channels), 1u);
    EXPECT_EQ(orv::read_device_labels(*device, channels), 1u);
    for (const orv::model &channel : channels)
        EXPECT_EQ(channel.size(), 1u) << "only the id";
}

// Route index 8 is B3 because each letter has six routes: A1 to A6 are indices 0 to 5, and B1 is
// index 6. Outputs fed from an A route read "primary", outputs fed from a B route read
// "secondary", and output 4, fed by none, reads "unrouted".
TEST_F(mirel_family_test, routing_marks_each_channel_by_the_route_that_feeds_it) {
    auto routes = unrouted();
    routes[0] = "X - X -"; // A1 feeds outputs 1 and 3
    routes[8] = "- X - -"; // B3 feeds output 2
    mirel.set_routes(routes);

    std::vector<orv::model> channels = four_channels();
    ASSERT_EQ(orv::read_routing(mirel, channels), 0u);
    EXPECT_EQ(channels[0].get_string("routing"), "primary");
    EXPECT_EQ(channels[1].get_string("routing"), "primary");
    EXPECT_EQ(channels[2].get_string("routing"), "secondary");
    EXPECT_EQ(channels[3].get_string("routing"), "unrouted");

    const std::vector<std::string> asked = mirel.commands();
    // One query per route, 24 in all: four letters with routes 1 to 6 each, asked in the order A 1
    // to A 6, then B 1, and so on up to D 6.
    ASSERT_EQ(asked.size(), 24u);
    EXPECT_EQ(asked.front(), "Dev.Route?A 1");
    EXPECT_EQ(asked[6], "Dev.Route?B 1");
    EXPECT_EQ(asked.back(), "Dev.Route?D 6");
}

TEST_F(mirel_family_test, a_route_table_that_cannot_be_read_leaves_the_routing_out) {
    mirel.set_routes(unrouted());
    // Removing A 5's reply makes the fifth query fail. The read returns 13, stops there, and sets
    // routing on no channel.
    mirel.replies.erase("Dev.Route?A 5");
    std::vector<orv::model> channels = four_channels();
    EXPECT_EQ(orv::read_routing(mirel, channels), 13u);
    for (const orv::model &channel : channels)
        EXPECT_FALSE(channel.has("routing"));
    EXPECT_EQ(mirel.commands().size(), 5u) << "the read stops at the first failure";
}

// routed_name joins module and output labels with a dot. Names that clash get numbered, as the two
// Main.Left outputs become Main.Left1 and Main.Left2. Output 4, fed by no route, is named
// "Unrouted".
TEST_F(mirel_family_test, labels_name_each_channel_after_what_feeds_it) {
    auto routes = unrouted();
    routes[0] = "X X - -"; // A1 feeds outputs 1 and 2
    routes[7] = "- - X -"; // B2 feeds output 3
    mirel.set_routes(routes);
    mirel.set_module_label(0, "Main");
    mirel.set_module_label(1, "Sub");
    mirel.set_module_label(2, "");
    mirel.set_module_label(3, "");
    mirel.set_output_label(0, 0, "Left");
    mirel.set_output_label(1, 1, "Fill");
    for (int n = 1; n <= 3; ++n) {
        mirel.replies["Mod.Mod.Label?#" + std::to_string(n)] = n < 3 ? "Main" : "Sub";
        mirel.replies["Mod.Out.Label?#" + std::to_string(n)] = n < 3 ? "Left" : "Fill";
    }
    // Channel 4 answers no label: its labels are left out, the others are kept.

    std::vector<orv::model> channels = four_channels();
    ASSERT_EQ(orv::read_device_labels(mirel, channels), 0u);
    std::vector<std::string> routed, modules, outputs;
    for (const orv::model &channel : channels) {
        routed.push_back(channel.get_string("routed_name"));
        modules.push_back(channel.get_string_or("mod_label", "<unread>"));
        outputs.push_back(channel.get_string_or("dsp_label", "<unread>"));
    }
    EXPECT_THAT(routed, ElementsAre("Main.Left1", "Main.Left2", "Sub.Fill", "Unrouted"));
    EXPECT_THAT(modules, ElementsAre("Main", "Main", "Sub", "<unread>"));
    EXPECT_THAT(outputs, ElementsAre("Left", "Left", "Fill", "<unread>"));
}

TEST_F(mirel_family_test, labels_stay_unread_when_the_routed_names_fail) {
    mirel.set_routes(unrouted());
    // No module labels: the routed names cannot be formed.
    std::vector<orv::model> channels = four_channels();
    // Without module labels the routed names fail with 13, and no label of any kind is written to
    // the rows.
    EXPECT_EQ(orv::read_device_labels(mirel, channels), 13u);
    for (const orv::model &channel : channels)
        EXPECT_EQ(channel.size(), 1u) << "only the id";
}

// A binding names a Mirel device only when the name is two lowercase words of eight hex digits
// joined by one colon and the class is a plain decimal from 0 to 65535. The first word becomes
// word0.
TEST(mirel_binding_test, only_a_device_name_and_a_decimal_class_name_a_mirel_device) {
    const std::optional<MirelDeviceId> id = orv::mirel_device_id_of("0000002a:0000001f", "5");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->word0, 0x2Au);
    EXPECT_EQ(id->word1, 0x1Fu);
    EXPECT_EQ(id->module_class, 5u);
    EXPECT_EQ(orv::mirel_device_id_of("ffffffff:00000000", "65535")->module_class, 65535u);

    const struct {
        const char *name;
        const char *module_class;
    } refused[] = {
        {"0000002A:0000001F", "5"},          // not as discovery writes names
        {"2a:1f", "5"},                      // words cut short
        {"0000002a:0000001f:00000000", "5"}, // three words
        {"0000002a::0000001f", "5"},
        {"0000002a0000001f", "5"},
        {" 0000002a:0000001f", "5"},
        {"0000002a:0000001g", "5"},
        {"", "5"},
        {"Amp1", "5"},
        {"0000002a:0000001f", ""},
        {"0000002a:0000001f", "abc"},
        {"0000002a:0000001f", "-1"},
        {"0000002a:0000001f", "5 "},
        {"0000002a:0000001f", "65536"},
        {"0000002a:0000001f", "99999999999999999999"},
    };
    for (const auto &binding : refused)
        EXPECT_FALSE(orv::mirel_device_id_of(binding.name, binding.module_class))
            << binding.name << " / " << binding.module_class;
}

// The standard makers provide all three functions, and make_mirel returns null for a binding that
// mirel_device_id_of would refuse.
TEST(mirel_binding_test, the_standard_makers_make_no_device_for_a_binding_that_names_none) {
    const orv::device_makers makers = orv::standard_device_makers();
    ASSERT_TRUE(makers.make_mirel);
    ASSERT_TRUE(makers.discover);
    ASSERT_TRUE(makers.set_network_interface);
    // Refused before anything is sent: no amplifier could answer these.
    EXPECT_EQ(makers.make_mirel("Amp1", "5"), nullptr);
    EXPECT_EQ(makers.make_mirel("0000002a:0000001f", "five"), nullptr);
}

} // namespace
} // namespace tovo_test
