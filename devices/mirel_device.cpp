/*
 * Carries one Mirel amplifier's HBX text exchanges and the reply cache in front of them. hbx_param
 * picks an interface and answers a query from reply_cache when caching is on. Otherwise it opens a
 * fresh port, sends, counts the exchange and, for a setting or action, drops the cached replies
 * that may have changed; the query_* helpers and the get_/set_ members build on it.
 * cache_generation, read and bumped under cache_mutex, keeps a reply that was on the wire while
 * the cache was dropped from being stored. Binary reads go through hbx_param_bin, which skips the
 * cache.
 */
#include "devices/mirel_device.h"

#include <boost/lexical_cast.hpp>

#include "catalogue/format_command.h"
#include "common/descriptor_budget.h"
#include "common/logger.h"
#include "common/strings.h"
#include "devices/mirel_network_interface.h"
#include "driver/eth_port.h"

namespace orv::amp {
namespace {

struct mirel_model {
    const char *reported;
    int code;
    const char *display;
};

// Codes repeat (VXS-L, KRC and KRD are all 3), so a code alone does not give back the name.
constexpr mirel_model mirel_models[] = {
    {"VXN-L", 8, "VX-N L"}, {"VXM-L", 7, "VX-M L"}, {"VXK-L", 6, "VX-K L"}, {"VXP-L", 5, "VX-P L"},
    {"VXR-L", 4, "VX-R L"}, {"VXS-L", 3, "VX-S L"}, {"KRA", 5, "KR-A"},     {"KRB", 4, "KR-B"},
    {"KRC", 3, "KR-C"},     {"KRD", 3, "KR-D"},
};

enum class command_kind { query, setting, action };

// The first of "?", "=" and "!" says what a command is.
command_kind kind_of(const std::string &command) {
    // Only the first mark counts, so "A=1?2" is a setting. A command with no mark is treated as an
    // action, and sending it clears the whole cache.
    const auto mark = command.find_first_of("?=!");
    if (mark == std::string::npos || command[mark] == '!')
        return command_kind::action;
    return command[mark] == '?' ? command_kind::query : command_kind::setting;
}

// "Dev.Pwr.Mute" of "Dev.Pwr.Mute?3" or "Dev.Pwr.Mute=3 1".
std::string command_path(const std::string &command) {
    return command.substr(0, command.find_first_of("?=!"));
}

constexpr const char *reply_separators = " \t";

bool has_control_characters(const std::string &text) {
    // Iterating as unsigned char keeps bytes of 0x80 and above from turning negative and being
    // taken for control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// There is no general definition: only float and uint32 lists can be split, each by its own
// helper.
template <class T> void split_reply(const std::string &reply, std::vector<T> &values);
template <> void split_reply(const std::string &reply, std::vector<float> &values) {
    split_float(reply, values, reply_separators);
}
template <> void split_reply(const std::string &reply, std::vector<std::uint32_t> &values) {
    split_unsigned(reply, values, reply_separators);
}

} // namespace

void mirel_model_from_name(const std::string &reported, int &model_code,
                           std::string &display_name) {
    for (const mirel_model &model : mirel_models)
        if (reported == model.reported) {
            model_code = model.code;
            display_name = model.display;
            return;
        }
    model_code = 0;
    display_name.clear();
}

bool fits_mirel_text(const std::string &text) {
    return fits_hbx_text_field(text) && !has_control_characters(text);
}

mirel_device::mirel_device(const MirelDeviceId &address) : device_address(address) {
    build_param_table();
}

// Skips build_param_table and leaves it to the derived constructor, which runs once the derived
// object is complete. Called from here, the virtual call could only reach mirel_device's own
// version.
mirel_device::mirel_device(const MirelDeviceId &address, table_built_by_derived)
    : device_address(address) {}

mirel_device::~mirel_device() = default;

void mirel_device::enable_caching() {
    // Starts from an empty cache, so each query goes to the amplifier once before the cache
    // answers it.
    caching.exchange(true);
    std::lock_guard lock(cache_mutex);
    reply_cache.clear();
    ++cache_generation;
}

void mirel_device::disable_caching() {
    // The bump is what stops a query already on the wire from storing its reply now that caching
    // is off: the store checks the generation, not the flag.
    caching.exchange(false);
    std::lock_guard lock(cache_mutex);
    reply_cache.clear();
    ++cache_generation;
}

void mirel_device::drop_cached_replies(const std::string &command) {
    std::lock_guard lock(cache_mutex);
    // The generation is bumped even when nothing matches, so no query in flight at this moment, of
    // any command, will store its reply.
    ++cache_generation;
    // An action (a reset) may change anything; a setting changes what the
    // queries of its own command answer.
    if (kind_of(command) == command_kind::action) {
        reply_cache.clear();
        return;
    }
    // A setting drops every cached query of its path, whatever the arguments: "Dev.Pwr.Mute=3 1"
    // drops both "Dev.Pwr.Mute?1" and "Dev.Pwr.Mute?3".
    const std::string path = command_path(command);
    std::erase_if(reply_cache,
                  [&](const auto &entry) { return command_path(entry.first) == path; });
}

bool mirel_device::cached_reply(const std::string &command, std::string &reply) {
    // Entries are keyed by the whole command, so "Dev.Pwr.Mute?1" and "Dev.Pwr.Mute?2" are cached
    // apart. The flag is read before taking the lock, so a lookup with caching off never contends
    // for it.
    if (!caching.load() || kind_of(command) != command_kind::query)
        return false;
    std::lock_guard lock(cache_mutex);
    const auto cached = reply_cache.find(command);
    if (cached == reply_cache.end())
        return false;
    reply = cached->second.text;
    return true;
}

namespace {

// Picks a cache entry's parsed fields by element type, so one template serves both number kinds.
// The entry type is deduced, so the private cached_reply_entry never has to be named.
template <class T> struct parsed_slot;
template <> struct parsed_slot<float> {
    template <class E> static auto &values(E &entry) { return entry.floats; }
    template <class E> static bool &known(E &entry) { return entry.has_floats; }
};
template <> struct parsed_slot<std::uint32_t> {
    template <class E> static auto &values(E &entry) { return entry.ints; }
    template <class E> static bool &known(E &entry) { return entry.has_ints; }
};

} // namespace

template <class T>
bool mirel_device::cached_values(const std::string &command, std::vector<T> &values,
                                 std::string &reply) {
    if (!caching.load())
        return false;
    std::lock_guard lock(cache_mutex);
    const auto cached = reply_cache.find(command);
    // A reply cached as text but not yet converted to T counts as a miss; query_numbers then
    // converts it and attaches the values. The floats and ints of one reply are kept apart.
    if (cached == reply_cache.end() || !parsed_slot<T>::known(cached->second))
        return false;
    values = parsed_slot<T>::values(cached->second);
    reply = cached->second.text;
    return true;
}

template <class T>
void mirel_device::remember_values(const std::string &command, const std::string &reply,
                                   const std::vector<T> &values) {
    if (!caching.load())
        return;
    std::lock_guard lock(cache_mutex);
    // Only beside the very reply they came from.
    const auto cached = reply_cache.find(command);
    // The lock is not held across the exchange and the conversion. In that time a setting may have
    // dropped the entry, or a newer reply may have replaced it, and the values are then not
    // attached.
    if (cached == reply_cache.end() || cached->second.text != reply)
        return;
    parsed_slot<T>::values(cached->second) = values;
    parsed_slot<T>::known(cached->second) = true;
}

std::uint32_t mirel_device::unasked() {
    // A try all the same: an offline amplifier is tried again only once its
    // retry is due, not at every round.
    note_access();
    count_unanswered();
    return status_no_reply;
}

void mirel_device::count_exchange(bool had_no_descriptor, std::uint32_t code) {
    if (had_no_descriptor) {
        count_unasked(descriptor_budget::process().unasked_reason());
        return;
    }
    note_asked();
    // Only status_no_reply is counted as unanswered; an exchange that fails with any other code is
    // counted as asked only.
    if (code == status_no_reply)
        count_unanswered();
}

std::uint32_t mirel_device::hbx_param(const std::string &command, std::string &reply) {
    log_debug("hbx_param: " + command);
    // With no interface, even an already cached query fails with 13, because the interface check
    // comes before the cache lookup.
    const std::string interface_address = select_network_interface();
    if (interface_address.empty())
        return unasked();

    // Only queries are answered from the cache: a setting must reach the
    // amplifier every time, or a mute, unmute, mute again would not.
    if (cached_reply(command, reply)) {
        log_debug("*** Using a cached value");
        log_debug("Query: " + command);
        return status_ok;
    }
    const command_kind kind = kind_of(command);
    const bool cacheable = kind == command_kind::query && caching.load();
    std::uint64_t generation = 0;
    // The generation is read before sending. If a setting, an action or a caching change bumps it
    // before the reply comes back, the reply is not stored.
    if (cacheable) {
        std::lock_guard lock(cache_mutex);
        generation = cache_generation;
    }

    note_access();
    R36SPI::CCorvanEthPort port{interface_address};
    port.Connect(device_address);
    const std::uint32_t code = port.TransceiveHbx(command, reply);

    if (code == status_ok && cacheable) {
        std::lock_guard lock(cache_mutex);
        // The stored entry holds only the text; remember_values adds converted numbers on the
        // first query_floats or query_ints of this command.
        if (generation == cache_generation)
            reply_cache[command] = cached_reply_entry{reply, {}, {}, false, false};
    }
    // The drop below comes only after the exchange. A query that overlapped this setting read the
    // generation before the drop's bump, so its possibly older reply is not stored.
    count_exchange(port.HadNoDescriptor(), code);
    // Even a setting that got no answer may have reached the amplifier.
    if (kind != command_kind::query)
        drop_cached_replies(command);
    log_debug("hbx_param: " + command + " result: " + std::to_string(code));
    return code;
}

std::uint32_t mirel_device::hbx_send(const std::string &command) {
    std::string reply;
    return hbx_param(command, reply);
}

namespace {

void log_query_outcome(std::uint32_t code, const std::string &reply) {
    if (code == status_ok)
        log_message("OK: " + log_excerpt(reply));
    else
        log_message("ERR:" + std::to_string(code) + " " + log_excerpt(reply));
}

} // namespace

std::uint32_t mirel_device::logged_query(const std::string &command, std::string &reply) {
    const std::uint32_t code = hbx_param(command, reply);
    log_query_outcome(code, reply);
    return code;
}

namespace {

// Runs the split into a fresh list so that a reply that does not convert
// leaves the caller's list as it was.
template <class T>
std::uint32_t convert_reply(const std::string &command, const std::string &reply,
                            std::vector<T> &values) {
    std::vector<T> converted;
    try {
        split_reply(reply, converted);
    } catch (const boost::bad_lexical_cast &) {
        log_message("Reply to " + command + " does not convert: '" + log_excerpt(reply) + "'");
        // A reply that arrived but does not convert is reported as status_failed, not as the
        // exchange's own code.
        return status_failed;
    }
    values = std::move(converted);
    return status_ok;
}

} // namespace

template <class T>
std::uint32_t mirel_device::query_numbers(const std::string &command, std::vector<T> &values) {
    std::string reply;
    // The fastest path returns numbers already converted from a cached reply, logged as if read.
    // Otherwise logged_query may still find the text cached, leaving only the conversion:
    // query_ints then query_floats of one command sends once and converts twice.
    if (cached_values(command, values, reply)) {
        log_query_outcome(status_ok, reply);
        return status_ok;
    }
    std::uint32_t code = logged_query(command, reply);
    if (code == status_ok)
        code = convert_reply(command, reply, values);
    if (code == status_ok)
        remember_values(command, reply, values);
    return code;
}

std::uint32_t mirel_device::query_floats(const std::string &command, std::vector<float> &values) {
    return query_numbers(command, values);
}

std::uint32_t mirel_device::query_ints(const std::string &command,
                                       std::vector<std::uint32_t> &values) {
    return query_numbers(command, values);
}

std::uint32_t mirel_device::query_strings(const std::string &command,
                                          std::vector<std::string> &values) {
    std::string reply;
    const std::uint32_t code = logged_query(command, reply);
    if (code != status_ok)
        return code;
    // The list is cleared only after a successful exchange, so a failed query leaves the caller's
    // list as it was.
    values.clear();
    split_string(reply, values, reply_separators);
    return status_ok;
}

std::uint32_t mirel_device::hbx_param_bin(const std::string &command, hbx_binary_reply &reply,
                                          const std::string *interface_address) {
    log_message("hbx_param_bin: " + command);
    std::string address = select_network_interface();
    // With no selected interface the read fails with status_no_reply and nothing is counted, even
    // when an address is passed in; the override applies only when some interface is selected.
    if (address.empty())
        return status_no_reply;
    if (interface_address != nullptr)
        address = *interface_address;
    // Zero-filled first, so any byte the exchange does not write reads as 0.
    reply.fill(0);
    R36SPI::CCorvanEthPort port{address};
    port.Connect(device_address);
    const std::uint32_t code = port.transceive_hbx_raw(command, reply.data(), reply.size());
    // Its silence is not counted (the reads it serves count their own), but
    // not having been asked is said all the same.
    if (port.HadNoDescriptor())
        count_unasked(descriptor_budget::process().unasked_reason());
    return code;
}

namespace {

std::uint32_t first_word(const hbx_binary_reply &reply) {
    // Bytes 0 to 3 are read little-endian: {0x00, 0x40, 0x00, 0x00} is 0x4000, whose bit 14
    // (mirel_selected_flag_bit) is set.
    return std::uint32_t{reply[0]} | std::uint32_t{reply[1]} << 8 | std::uint32_t{reply[2]} << 16 |
           std::uint32_t{reply[3]} << 24;
}

} // namespace

bool mirel_device::get_is_selected(bool &selected) {
    log_message("get_is_selected...");
    const std::string address = select_network_interface();
    hbx_binary_reply reply{};
    // Passes the interface it selected, so the read goes over that one. On failure `selected` is
    // left as it was.
    if (hbx_param_bin("Dev.MD.FullBin?3", reply, address.empty() ? nullptr : &address) != status_ok)
        return false;
    selected = (first_word(reply) >> mirel_selected_flag_bit) & 1;
    return true;
}

std::uint32_t mirel_device::get_name(std::string &name) {
    return hbx_param("Dev.FrameLabel?", name);
}

bool mirel_device::acceptable_text(const std::string &what, const std::string &text,
                                   const std::string &command) const {
    if (!fits_hbx_text_field(text) || !fits_mirel_text(command)) {
        log_message("Refusing " + what + " of " + std::to_string(text.size()) +
                    " bytes: it does not fit the amplifier's command field");
        return false;
    }
    if (has_control_characters(text)) {
        log_message("Refusing " + what + " '" + log_excerpt(text) +
                    "': it holds control characters");
        return false;
    }
    return true;
}

std::uint32_t mirel_device::set_name(const std::string &name) {
    if (refuse_write())
        return status_failed;
    // This is a setting: once sent, it drops the cached "Dev.FrameLabel?" reply, so the next
    // get_name asks the amplifier.
    const std::string command = "Dev.FrameLabel=" + name;
    if (!acceptable_text("frame name", name, command))
        return status_failed;
    return hbx_send(command);
}

std::uint32_t mirel_device::get_channel_names(std::vector<std::string> &) {
    return status_ok;
}

std::uint32_t mirel_device::soft_reset() {
    if (refuse_write())
        return status_failed;
    return hbx_send("Dev.Reset.Soft!");
}

bool mirel_device::login_required(std::string &) {
    return false;
}

void mirel_device::set_login(const std::string &, const std::string &) {}

bool mirel_device::is_connected() {
    return !is_offline();
}

std::uint32_t mirel_device::get_mute(unsigned channel, int &muted) {
    std::vector<std::uint32_t> values;
    // Channels are 0-based here and 1-based on the amplifier, so channel 0 asks "Dev.Pwr.Mute?1".
    // Anything but exactly one value is status_failed.
    const std::uint32_t code = query_ints(format_command("Dev.Pwr.Mute?%u", channel + 1), values);
    if (code != status_ok)
        return code;
    if (values.size() != 1)
        return status_failed;
    muted = static_cast<int>(values[0]);
    return status_ok;
}

std::uint32_t mirel_device::set_mute(unsigned channel, unsigned state) {
    if (refuse_write())
        return status_failed;
    return hbx_send(format_command("Dev.Pwr.Mute=%u %u", channel + 1, state));
}

std::uint32_t mirel_device::set_power(unsigned state) {
    if (refuse_write())
        return status_failed;
    return hbx_send(format_command("Dev.Power=%u", state));
}

std::uint32_t mirel_device::get_power_status(int &state) {
    std::vector<std::uint32_t> values;
    std::uint32_t code = query_ints("Dev.Power?", values);
    // A reply with the wrong count is a failure too, and every failure leaves state at 0.
    if (code == status_ok && values.size() != 1)
        code = status_failed;
    if (code != status_ok) {
        state = 0;
        return code;
    }
    state = static_cast<int>(values[0]);
    // A good power read also records an access and clears the device's failures.
    note_access();
    clear_failures();
    return status_ok;
}

std::uint32_t mirel_device::get_model(int &model_code, std::string &model_name,
                                      std::string &frame_type) {
    std::string reported;
    const std::uint32_t code = hbx_param("Dev.ModelName?", reported);
    if (code != status_ok)
        return code;
    frame_type = "mirel";
    // An unknown name still succeeds, with code 0 and an empty model name. frame_type is set only
    // on success.
    mirel_model_from_name(reported, model_code, model_name);
    return status_ok;
}

std::uint32_t mirel_device::get_bridge_mode(unsigned channel, int &bridged, bool &controls_bridge) {
    // The even channel of a pair drives the bridge.
    controls_bridge = channel % 2 == 0;
    std::vector<std::uint32_t> values;
    // Channels pair up as 0 and 1, 2 and 3, so channel 3 asks "Dev.BridgeMode?2". Only the first
    // value is read.
    const std::uint32_t code =
        query_ints(format_command("Dev.BridgeMode?%u", channel / 2 + 1), values);
    if (code != status_ok)
        return code;
    if (values.empty())
        return status_failed;
    bridged = static_cast<int>(values[0]);
    return status_ok;
}

} // namespace orv::amp
