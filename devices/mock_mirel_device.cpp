/*
 * Simulates a Mirel device inside the process. Label queries get fixed patterned answers. Other
 * commands are parsed with one regex into query, setting or action forms. Route queries read a
 * fixed table, while settings and actions are only logged. Every other query is answered from a
 * store seeded on first use, either with a named default or with "1" per value of the parameter's
 * table row. The constructor builds the parameter table only once the derived overrides are in
 * place, and find_param_definition refuses to answer until that build has set params_valid.
 */
#include "devices/mock_mirel_device.h"

#include <exception>
#include <regex>

#include "common/logger.h"
#include "devices/mirel_network_interface.h"

namespace orv::amp {

// Passed unchanged to compute_simplified_status on every monitor read.
const monitor_words mock_monitor_words = {
    0x05AE0001, 0x00000101, 0x01010100, 0x00000101, 0x01010100, 0x00000101, 0x01010100, 0x00000101,
    0x01010100, 0x77A8A800, 0x04000701, 0,          0,          0,          0,
};

// Output 2 is marked by both C4 and D6. get_routing gives it to the later one, D6.
const std::array<const char *, mirel_route_count> mock_route_table = {
    "X - - -", "- - - -", "- - - -", "- - - -", "- - - -", "- - - -", // A1 .. A6
    "- - - -", "- X - -", "- - - -", "- - - -", "- - - -", "- - - -", // B1 .. B6
    "- - - -", "- - - -", "- - - -", "- - X -", "- - - -", "- - - -", // C1 .. C6
    "- - - -", "- - - -", "- - - -", "- - - -", "- - - -", "- - X X", // D1 .. D6
};

// The forms are "?#d", "?L d", "?d", "?", "!", "=#d value" and "=value". The name part allows only
// letters and dots.
const char *const mock_command_pattern = "([a-z\\.A-Z]+)((\\?#(\\d))|(\\?(\\w)\\s(\\d))|(\\?(\\d))|"
                                         "(\\?)|(\\!)|(\\=#(\\d)(.+))|(\\=(.+)))";

namespace {

// Groups of mock_command_pattern.
enum group {
    // Each value is the index of a capture group, counted by opening parentheses in
    // mock_command_pattern.
    name_group = 1,
    channel_query_digit = 4,
    letter_query_letter = 6,
    letter_query_digit = 7,
    digit_query_digit = 9,
    bare_query = 10,
    action = 11,
    channel_setting_digit = 13,
    plain_setting_value = 16,
};

const std::regex &command_pattern() {
    // A function-local static is compiled once, on first call, with thread-safe initialisation.
    static const std::regex pattern(mock_command_pattern, std::regex::ECMAScript);
    return pattern;
}

// "1" as often as the command carries values: "1 1 1 1" for four.
std::string ones_text(const mirel_param_address &address) {
    std::string text;
    // A command with num_retvals 0 yields an empty string.
    for (int i = 0; i < address.num_retvals; ++i)
        text += i ? " 1" : "1";
    return text;
}

} // namespace

mock_mirel_device::mock_mirel_device(const MirelDeviceId &address)
    : mirel_device(address, table_built_by_derived{}) {
    // Only now do this class's own commands answer the build's queries.
    build_param_table();
}

mock_mirel_device::~mock_mirel_device() = default;

std::uint32_t mock_mirel_device::get_monitor_params(std::vector<int> &status) {
    if (select_network_interface().empty())
        return status_failed;
    compute_simplified_status(mock_monitor_words, status);
    // The trailing 0 is the dirty flag.
    status.push_back(0);
    return status_ok;
}

mirel_param_address mock_mirel_device::find_param_definition(const std::string &name) {
    // The table build asks the model and the dictionary version while it
    // holds the table's mutex; nothing is defined until it has finished.
    if (!params_valid.load())
        throw std::exception();
    std::vector<param_descriptor> rows;
    if (get_param_list(0, rows) != status_ok)
        throw std::exception();
    for (const param_descriptor &row : rows) {
        // std::get throws std::bad_variant_access for a row holding another address kind. It
        // derives from std::exception, so table_default catches it.
        const mirel_param_address &address = std::get<mirel_param_address>(row.address);
        if (address.command == name)
            return address;
    }
    throw std::exception();
}

std::vector<MirelDeviceId> mock_mirel_device::discover() {
    std::vector<MirelDeviceId> devices;
    if (select_network_interface().empty())
        return devices;
    devices.push_back({1, 1, 1});
    log_message("Number of devices found: 1");
    log_message("Device name: 00000001:00000001");
    return devices;
}

std::string mock_mirel_device::stored_value(const std::string &key, const std::string &fallback) {
    std::lock_guard lock(command_store_mutex);
    // try_emplace stores fallback only for a new key, so the first answer given for a key sticks.
    return command_store.try_emplace(key, fallback).first->second;
}

std::string mock_mirel_device::table_default(const std::string &name, const char *missing_log) {
    try {
        return ones_text(find_param_definition(name));
    } catch (const std::exception &) {
        log_message("MOCK - NO PARAM FOR: " + name + missing_log);
        // The original exception is replaced by a plain std::exception after logging.
        throw std::exception();
    }
}

std::uint32_t mock_mirel_device::hbx_param(const std::string &command, std::string &reply) {
    if (select_network_interface().empty())
        return status_failed;
    // These label queries are answered before the pattern is tried: "Mod.Out.Label?A 1" gives
    // "Dsp1-A" and "Mod.Mod.Label?B" gives "ModB".
    for (int dsp = 0; dsp < mirel_dsp_count; ++dsp) {
        const std::string letter = dsp_letter(dsp);
        if (command == "Mod.Mod.Label?" + letter) {
            reply = "Mod" + letter;
            return status_ok;
        }
        for (int number = 1; number <= mirel_module_count; ++number)
            if (command == "Mod.Out.Label?" + letter + " " + std::to_string(number)) {
                reply = "Dsp" + std::to_string(number) + "-" + letter;
                return status_ok;
            }
    }
    std::smatch match;
    if (!std::regex_match(command, match, command_pattern())) {
        log_message("MOCK: INVALID COMMAND??: '" + command + "'");
        throw std::exception();
    }
    log_message("MOCK CMD: " + command);
    const std::string name = match[name_group];

    if (match[letter_query_letter].matched && name == "Dev.Route") {
        const std::string letter = match[letter_query_letter];
        const int number = std::stoi(match[letter_query_digit]);
        const int dsp = letter[0] - 'A';
        if (letter.size() == 1 && dsp >= 0 && dsp < mirel_dsp_count && number >= 1 &&
            number <= mirel_module_count) {
            // "Dev.Route?D 6" reads index 3 * 6 + 5 = 23, which is "- - X X".
            reply = mock_route_table[static_cast<size_t>(dsp * mirel_module_count + number - 1)];
            return status_ok;
        }
        // A letter outside A to D, or a module outside 1 to 6, gets an empty reply and still
        // returns status_ok.
        reply.clear();
        log_message("MOCK NOT IMPLEMENTED FOR: Dev.Route");
        return status_ok;
    }
    // Settings and actions return status_ok without storing anything. A later query therefore
    // still returns the stored value or the default.
    if (match[letter_query_letter].matched || match[action].matched ||
        match[channel_setting_digit].matched || match[plain_setting_value].matched) {
        reply.clear();
        log_message("MOCK NOT IMPLEMENTED FOR: " + name);
        return status_ok;
    }

    if (match[digit_query_digit].matched) {
        const std::string digit = match[digit_query_digit];
        const std::string fallback =
            name == "Dev.BridgeMode" ? "0" : table_default(name, " NEED'S SPECIAL TREATMENT");
        // "Dev.BridgeMode?1" uses store key "Dev.BridgeMode1" with default "0".
        reply = stored_value(name + digit, fallback);
        return status_ok;
    }
    if (match[channel_query_digit].matched) {
        const std::string digit = match[channel_query_digit];
        log_message("\tread channel: " + digit);
        std::string fallback;
        if (name == "Mod.Mod.Label")
            fallback = "mod.mod." + digit;
        else if (name == "Mod.Out.Label")
            fallback = "mod.out." + digit;
        else
            fallback = table_default(name, " NEED'S SPECIAL TREATMENT");
        // "?#2" uses the same store key as "?2", so both forms share one value.
        reply = stored_value(name + digit, fallback);
        return status_ok;
    }
    // A bare query.
    std::string fallback;
    if (name == "Dev.FrameLabel")
        fallback = "frame";
    else if (name == "Dev.ModelName")
        fallback = "VXP-L";
    else if (name == "Amp.Version.SWFID")
        fallback = "7.0"; // new enough that writes are not refused as old firmware
    else
        fallback = table_default(name, " NEEDS SPECIAL TREATMENT");
    // A bare query is stored under the name alone.
    reply = stored_value(name, fallback);
    return status_ok;
}

} // namespace orv::amp
