// Settings row 1 and the choice of the network interface.
#include "backend/service/request_gc.h"
#include "backend/service/settings.h"
#include "tests/model/log_capture.h"
#include "tests/service/service_fixture.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {

using tovo_test::service_fixture;

constexpr std::uint32_t slash24 = 0xFFFFFF00;

// Each test sets the fixture's interfaces list to the host interfaces it wants, and the refresh
// reads them from there.
class Settings : public service_fixture {};

// Reading the settings of a fresh service is expected to give row 1 with exactly one attribute,
// its id, which reads back as the text "1".
TEST_F(Settings, GetSettingsMakesAnEmptyRowOne) {
    const orv::model row = orv::get_settings(service);
    EXPECT_EQ(row.id, 1);
    EXPECT_EQ(row.size(), 1u);
    EXPECT_EQ(row.get_string("id"), "1");
}

TEST_F(Settings, InterfaceChoice) {
    struct choice_case {
        const char *name;
        const char *current;
        const char *wanted;
        const char *chosen;
        // The lists the row held from the last look (tovo1 then carried
        // 198.51.100.2), else none.
        bool last_lists = false;
    };
    // 198.51.100.1 is a prefix of 198.51.100.10, so closeness alone would
    // take the later one for the former.
    const choice_case cases[] = {
        {"nothing wanted, nothing chosen: the last", "", "", "198.51.100.1"},
        {"nothing wanted: the current choice stays", "198.51.100.1", "", "198.51.100.1"},
        {"an exact match wins", "", "198.51.100.1", "198.51.100.1"},
        {"otherwise the closest", "", "198.51.100.2", "198.51.100.10"},
        {"an address gone from its interface: that interface's new one", "198.51.100.2",
         "198.51.100.2", "198.51.100.1", true},
    };
    interfaces = {{"tovo0", "198.51.100.10", slash24}, {"tovo1", "198.51.100.1", slash24}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        orv::model row(1);
        // An empty current leaves selected_interface unset rather than setting it to empty text.
        if (*c.current)
            row.set("selected_interface", c.current);
        if (c.last_lists) {
            row.set("network_interface", "198.51.100.10 198.51.100.2");
            row.set("network_interface_names", "\"tovo0\" \"tovo1\"");
        }
        // The case's row is stored before the refresh, so the refresh starts from exactly this
        // row.
        orv::set_setting(service, row);
        orv::update_network_interface_settings(service, c.wanted);
        const orv::model settings = orv::get_settings(service);
        EXPECT_EQ(settings.get_string("selected_interface"), c.chosen);
        EXPECT_EQ(settings.get_string("network_interface"), "198.51.100.10 198.51.100.1");
        EXPECT_EQ(settings.get_string("network_interface_names"), "\"tovo0\" \"tovo1\"");
    }
}

// The amplifiers are on 192.0.2.0/24 and the user chose the PC's address
// there; the host's interfaces change under the refresh that every rebuild,
// the start's load included, and the discovery settings make.
TEST_F(Settings, InterfaceRefreshKeepsTheChosenNetwork) {
    // Unlike the first test, every field here is written into the row, including empty ones.
    struct refresh_case {
        const char *name;
        const char *current;
        const char *wanted;
        // The lists the row held from the last look, else none.
        const char *last_addresses;
        const char *last_names;
        // The interfaces the host reports at this refresh, which replace the fixture's list before
        // it runs.
        std::vector<orv::network_interface_entry> now;
        const char *chosen;
    };
    const orv::network_interface_entry wlan{"wlan0", "10.1.1.5", slash24};
    const refresh_case cases[] = {
        {"absent (a start before the link is up), another network up: the choice stays",
         "192.0.2.10",
         "192.0.2.10",
         "",
         "",
         {wlan},
         "192.0.2.10"},
        {"absent, nothing asked: the choice stays", "192.0.2.10", "", "", "", {wlan}, "192.0.2.10"},
        {"asked for while absent: kept as asked", "", "192.0.2.7", "", "", {wlan}, "192.0.2.7"},
        {"back",
         "192.0.2.10",
         "192.0.2.10",
         "",
         "",
         {{"eth0", "192.0.2.10", slash24}, wlan},
         "192.0.2.10"},
        {"two addresses on the adapter, the chosen one renewed: its network, not the first",
         "192.0.2.1",
         "192.0.2.1",
         "198.51.100.1 192.0.2.1",
         "\"eth0\" \"eth0\"",
         {{"eth0", "198.51.100.1", slash24}, {"eth0", "192.0.2.50", slash24}},
         "192.0.2.50"},
        {"renewed to another network only: the choice stays",
         "192.0.2.1",
         "192.0.2.1",
         "198.51.100.1 192.0.2.1",
         "\"eth0\" \"eth0\"",
         {{"eth0", "198.51.100.1", slash24}, {"eth0", "198.51.100.2", slash24}},
         "192.0.2.1"},
        {"adapter plugged in again under another name, on the same network",
         "192.0.2.10",
         "192.0.2.10",
         "192.0.2.10 10.1.1.5",
         "\"eth0\" \"wlan0\"",
         {wlan, {"usb0", "192.0.2.11", slash24}},
         "192.0.2.11"},
        {"several on the network: the chosen one's interface first",
         "192.0.2.1",
         "192.0.2.1",
         "192.0.2.1",
         "\"eth0\"",
         {{"eth1", "192.0.2.2", slash24}, {"eth0", "192.0.2.99", slash24}},
         "192.0.2.99"},
        {"several on the network, its interface gone: the closest",
         "192.0.2.1",
         "192.0.2.1",
         "192.0.2.1",
         "\"eth0\"",
         {{"eth1", "192.0.2.2", slash24}, {"eth2", "192.0.2.99", slash24}},
         "192.0.2.2"},
        {"no choice yet: the last interface",
         "",
         "",
         "",
         "",
         {{"eth0", "192.0.2.10", slash24}, wlan},
         "10.1.1.5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        orv::model row(1);
        row.set("selected_interface", c.current);
        row.set("network_interface", c.last_addresses);
        row.set("network_interface_names", c.last_names);
        orv::set_setting(service, row);
        // The interfaces change only after the row is stored, so the refresh compares old lists
        // with new interfaces.
        interfaces = c.now;
        orv::update_network_interface_settings(service, c.wanted);
        EXPECT_EQ(orv::get_settings(service).get_string("selected_interface"), c.chosen);
        // The page's own look changes nothing of it.
        orv::make_discovery_settings(service);
        EXPECT_EQ(orv::get_settings(service).get_string("selected_interface"), c.chosen);
    }
}

// The refresh must write into row 1 without dropping the row's other attributes.
TEST_F(Settings, OtherSettingsSurviveAnInterfaceUpdate) {
    orv::model row(1);
    row.set("filename", "p.xml");
    orv::set_setting(service, row);
    orv::update_network_interface_settings(service, "");
    EXPECT_EQ(orv::get_settings(service).get_string("filename"), "p.xml");

    // With no interfaces the earlier choice stays and is not cleared.
    interfaces.clear(); // no interface: the choice is kept
    orv::update_network_interface_settings(service, "");
    EXPECT_EQ(orv::get_settings(service).get_string("selected_interface"), "198.51.100.1");
}

// These entries carry no mask. Passing false to write_json gives one line with a trailing newline.
// "networks" maps each name to its address, and "selected_ip" holds the last interface's address.
TEST_F(Settings, DiscoverySettingsListTheNetworks) {
    interfaces = {{"tovo0", "198.51.100.10"}, {"tovo1", "198.51.100.1"}};
    std::ostringstream json;
    boost::property_tree::write_json(json, orv::make_discovery_settings(service), false);
    EXPECT_EQ(json.str(), "{\"networks\":{\"tovo0\":\"198.51.100.10\",\"tovo1\":\"198.51.100.1\"},"
                          "\"selected_ip\":\"198.51.100.1\"}\n");

    // A name of blanks only is no name: the lists no longer pair up.
    interfaces = {{"  ", "198.51.100.1"}};
    // The blank name is dropped on parsing, which leaves one address and no names, and building
    // the settings throws.
    EXPECT_THROW(orv::make_discovery_settings(service), std::runtime_error);
}

// The first refresh stores a choice, and the second look, with no interfaces, empties both lists
// but keeps that choice.
TEST_F(Settings, WithoutInterfacesTheListsAreEmptyAndTheChoiceStays) {
    interfaces = {{"tovo0", "198.51.100.1"}};
    orv::update_network_interface_settings(service, "");
    interfaces.clear();
    std::ostringstream json;
    boost::property_tree::write_json(json, orv::make_discovery_settings(service), false);
    // A tree node with no children and no data is written by write_json as "", not as {}.
    EXPECT_EQ(json.str(), "{\"networks\":\"\",\"selected_ip\":\"198.51.100.1\"}\n");
    const orv::model settings = orv::get_settings(service);
    EXPECT_EQ(settings.get_string("network_interface"), "");
    EXPECT_EQ(settings.get_string("network_interface_names"), "");
}

// Quoted pieces are the names. Spaces inside quotes are kept ("my lan"), a piece of blanks only is
// dropped, and the empty piece between two adjacent quotes in the last case is dropped too.
TEST_F(Settings, InterfaceNamesAreThePiecesBetweenQuotes) {
    const std::pair<const char *, std::vector<std::string>> cases[] = {
        {"", {}},
        {"\"tovo0\"", {"tovo0"}},
        {"\"tovo0\" \"tovo1\"", {"tovo0", "tovo1"}},
        {"\"my lan\" \"v0.100\"", {"my lan", "v0.100"}},
        {"\"tovo0\" \"   \" \"tovo1\"", {"tovo0", "tovo1"}},
        {"\"\"\"tovo0\"", {"tovo0"}},
    };
    // The text is printed on failure, because several cases share one loop.
    for (const auto &[text, names] : cases)
        EXPECT_EQ(orv::parse_interface_names(text), names) << text;
}

// The order of choice is the override, then the current address, then the last available one. A
// list holding a single empty string stands for a host with no interfaces.
TEST_F(Settings, NetworkInterfaceChoiceForADiscovery) {
    struct choice_case {
        const char *name;
        const char *override_address;
        const char *current;
        std::vector<std::string> available;
        const char *chosen;
        // Text the choice must log. When it is empty, no "Selected interface" line may appear.
        const char *logged;
    };
    const std::vector<std::string> two = {"198.51.100.10", "198.51.100.1"};
    const choice_case cases[] = {
        {"nothing asked: the last", "", "", two, "198.51.100.1", "picking an alternative"},
        {"the override wins over the current", "198.51.100.10", "198.51.100.1", two,
         "198.51.100.10", ""},
        {"the current when no override", "", "198.51.100.10", two, "198.51.100.10", ""},
        {"an exact match wins over a closer prefix", "198.51.100.1", "", two, "198.51.100.1", ""},
        {"no match (its network is away): kept, never a guess at another", "198.51.100.2", "", two,
         "198.51.100.2", "did not match any of the available"},
        {"no interface at all", "", "", {""}, "", "picking an alternative"},
        {"a choice on a host without interfaces is kept",
         "",
         "198.51.100.7",
         {""},
         "198.51.100.7",
         "did not match any of the available"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case captures its own log, so one case's lines cannot satisfy another's check.
        tovo_test::log_capture log;
        EXPECT_EQ(orv::choose_network_interface(c.override_address, c.current, c.available),
                  c.chosen);
        if (*c.logged)
            EXPECT_TRUE(log.contains(c.logged));
        else
            EXPECT_FALSE(log.contains("Selected interface"));
    }
}

TEST_F(Settings, GcRemovesFinishedMonitorSyncsWithTheirRequests) {
    // T and V are finished rounds, U runs. Only a pass that still runs
    // outlives its round: the next rounds leave its amplifier out by its
    // row. A row that merely reads "wait" (a page registered it and never
    // started it) goes with its round, or would hold its amplifier out of
    // every round to come.
    struct row_case {
        // Fields: runs marks the rows the predicate reports as still running, and kept is whether
        // gc_requests must leave the row in the table.
        const char *name;
        const char *method;
        const char *direction;
        const char *status;
        const char *transaction;
        bool runs;
        bool kept;
    };
    // Round U is kept whole because its sync runs. Only rows of T and V, and ended or
    // never-started passes without a transaction, go. A done sync without a transaction stays.
    const std::vector<row_case> cases = {
        {"finished sync", "sync", "get_monitor", "done", "T", false, false},
        {"its ended pass", "get_monitor", "get_monitor", "done", "T", false, false},
        {"running sync", "sync", "get_monitor", "wait", "U", true, true},
        {"a running round's ended pass", "get_monitor", "get_monitor", "done", "U", false, true},
        {"failed sync", "sync", "get_monitor", "fail", "V", false, false},
        {"finished sync without a transaction", "sync", "get_monitor", "done", "", false, true},
        {"another job", "frobnicate", "", "wait", "", true, true},
        {"a finished round's pass that runs", "get_monitor", "", "wait", "T", true, true},
        {"a retry that runs", "get_monitor", "", "wait", "", true, true},
        {"an ended retry", "get_monitor", "", "fail", "", false, false},
        {"a finished round's row registered, never started", "get_monitor", "", "wait", "T", false,
         false},
        {"a pass registered, never started", "get_monitor", "", "wait", "", false, false},
        {"a registered row of a round that runs", "get_monitor", "", "wait", "U", false, true},
    };
    orv::generic_model &requests = service.get_generic_model("requests");
    std::set<int> running;
    std::map<int, const char *> names;
    for (const row_case &c : cases) {
        orv::model row;
        row.set("method", c.method);
        row.set("direction", c.direction);
        row.set("status", c.status);
        if (*c.transaction)
            row.set("transaction_id", c.transaction);
        requests.insert(row);
        names[row.id] = c.name;
        if (c.runs)
            running.insert(row.id);
    }
    // The predicate tells gc_requests which request ids a thread is still running.
    orv::gc_requests(requests, [&](int id) { return running.count(id) != 0; });
    int id = 0;
    for (const auto &[row_id, name] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(requests.contains(row_id), cases[static_cast<std::size_t>(id++)].kept);
    }
}

} // namespace
