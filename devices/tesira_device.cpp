/*
 * Drives one Tesira amplifier through a single lazily made tesira_basic client, turning attribute
 * reads and writes into get and set commands and parameter blocks into peek and poke commands
 * whose address packs the block type and first word. port_mutex_ serialises every use of that
 * client, cache_mutex_ guards the cache lines that get_single_param fills while caching is on, and
 * guard_mutex_ guards the soft reset guard code. Each exchange's result goes through counted() or
 * the monitor path, so a reply of any kind marks the server as asked and only a missing reply
 * counts as silence. Login state is read from the shared login view, not from the client.
 */
#include "devices/tesira_device.h"

#include <boost/lexical_cast.hpp>

#include <sstream>

#include "catalogue/bracket_list.h"
#include "catalogue/tesira_param_table.h"
#include "catalogue/value_text.h"
#include "common/logger.h"
#include "devices/status_engine.h"
#include "devices/tesira_basic.h"
#include "devices/tesira_instance_tag.h"

namespace orv::amp {

namespace {

constexpr int kChannels = 4;
// In block type 2 the mute word of channel c is word 5c. Its raw value is never
// taken from a peek: the attribute "mute c+1" is what the amplifier reports.
constexpr std::int32_t kMuteBlock = 2;
constexpr std::int32_t kMuteWordStride = 5;
constexpr std::int32_t kModelWord = 3;
constexpr std::int32_t kSoftResetGuardWord = 25;
// Peek and poke carry the word index in the low 16 bits of the address.
constexpr std::int32_t kMaxWordIndex = 0xFFFF;
// The highest type whose shift by 16 still fits a positive int32: 0x7FFF << 16 is 0x7FFF0000,
// below 2^31.
constexpr std::int32_t kMaxBlockType = 0x7FFF;
// A monitorData reply must hold exactly this many words, or the read counts as failed.
constexpr std::size_t kMonitorWords = 15;

// A client result as a device status code: -1 (nothing sent, no reply, not
// logged in) is "no connection".
std::uint32_t to_status(int client_result) {
    // Any result other than 0 and 1 maps to status_unsupported, the code that counted() treats as
    // an unanswered exchange.
    switch (client_result) {
    case 0:
        return status_ok;
    case 1:
        return status_failed;
    default:
        return status_unsupported;
    }
}

// Strips blanks, double quotes, CR and LF from both ends: "  \"Amp 1\"\r\n" becomes "Amp 1", and
// text made only of those characters becomes empty.
std::string trim_value(const std::string &text) {
    const char *const strip = " \"\r\n";
    const size_t first = text.find_first_not_of(strip);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(strip) - first + 1);
}

// A block peek and poke can address: the words fit the 16-bit index.
bool is_addressable(const param_block &block) {
    // Both bounds are checked so that to_tesira_address cannot spill the word index into the type
    // bits, and start <= end keeps word_count() from being zero or negative.
    return block.type >= 0 && block.type <= kMaxBlockType && block.start >= 0 &&
           block.start <= block.end && block.end <= kMaxWordIndex;
}

// The numbers of a reply's bracket list; false when the list is missing or
// holds anything but unsigned 32-bit numbers.
bool parse_words(const std::string &reply, std::vector<std::uint32_t> &words) {
    // Both exceptions stand for an unusable reply and end in the same false result and log line.
    try {
        parse_bracket_list(reply, words);
        return true;
    } catch (const malformed_reply &) {
    } catch (const boost::bad_lexical_cast &) {
    }
    log_message("Tesira reply holds no list of words");
    return false;
}

bool is_mute_word(std::int32_t word) {
    // True for words 0, 5, 10 and 15 only: 20 fails because 20 / 5 is 4, not below kChannels, and
    // a negative word fails before the modulo is taken.
    return word >= 0 && word % kMuteWordStride == 0 && word / kMuteWordStride < kChannels;
}

std::string channel_attribute(const char *name, unsigned channel) {
    // Channels are counted from zero here and from one in the attribute: channel 0 gives "mute 1".
    return std::string(name) + " " + std::to_string(channel + 1);
}

} // namespace

// Reads blank-separated numbers, each decimal or with a 0x or 0X prefix as hexadecimal, into the
// guard: "0x1F" gives 31 and "42" gives 42. Fewer or more numbers than the guard holds, an empty
// piece such as a bare "0x", trailing non-digits, a value above 32 bits or any conversion error
// all give no guard.
std::optional<tesira_soft_reset_guard> parse_tesira_soft_reset_guard(const std::string &text) {
    std::istringstream in(text);
    tesira_soft_reset_guard guard{};
    std::string piece;
    size_t count = 0;
    while (in >> piece) {
        // A number beyond the guard's size is refused here, before it could be written past the
        // array.
        if (count == guard.size())
            return std::nullopt;
        try {
            size_t used = 0;
            const bool hex = piece.rfind("0x", 0) == 0 || piece.rfind("0X", 0) == 0;
            const std::string digits = hex ? piece.substr(2) : piece;
            // std::stoull accepts a leading sign and negates a minus, so "-1" would wrap to a huge
            // value; pieces with a sign are refused before conversion.
            if (digits.empty() || digits.find_first_of("+- ") != std::string::npos)
                return std::nullopt;
            const unsigned long long value = std::stoull(digits, &used, hex ? 16 : 10);
            // used short of the piece's length means trailing characters: "12ab" in decimal stops
            // after 2 of 4 characters and is refused.
            if (used != digits.size() || value > 0xFFFFFFFFull)
                return std::nullopt;
            guard[count++] = static_cast<std::uint32_t>(value);
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }
    if (count != guard.size())
        return std::nullopt;
    return guard;
}

bool parse_tesira_bool(const std::string &reply) {
    const size_t colon = reply.find(':');
    // Only the text after the first colon is compared, trimmed, so "value: \"true\"" gives true; a
    // reply without a colon is compared whole, and any other text, "TRUE" included, gives false.
    return trim_value(colon == std::string::npos ? reply : reply.substr(colon + 1)) == "true";
}

// The type goes into the high 16 bits and the first word into the low 16: type 2, start 5 gives
// 0x20005, that is 131077.
std::int32_t to_tesira_address(const param_block &block) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(block.type) << 16) |
                                     static_cast<std::uint32_t>(block.start));
}

int tesira_status_index(const std::string &text) {
    static const char *const names[] = {"STATUS_OK", "STATUS_WARNING", "STATUS_ERROR",
                                        "STATUS_UNKNOWN"};
    // The match is exact and case-sensitive; the result is the name's position, 0 for STATUS_OK up
    // to 3 for STATUS_UNKNOWN, and -1 for any other text.
    for (int i = 0; i < 4; ++i)
        if (text == names[i])
            return i;
    return -1;
}

std::string tesira_model_name(int model_code) {
    switch (model_code) {
    case 8:
        return "VX-N T/Ta";
    case 7:
        return "VX-M T/Ta";
    case 6:
        return "VX-K T/Ta";
    case 5:
        return "VX-P T/Ta";
    case 4:
        return "VX-R T/Ta";
    case 3:
        return "VX-S T/Ta";
    default:
        // A code without a name here still reaches get_model's caller as a number, with an empty
        // name.
        return "";
    }
}

tesira_device::tesira_device(std::string server_address_text, std::string tag,
                             tesira_login_hooks login_hooks)
    : server_address(std::move(server_address_text)), instance_tag(std::move(tag)),
      login_hooks_(std::move(login_hooks)) {
    // The device is still made with an unusable tag; every command path checks the tag again and
    // answers status_failed without sending anything.
    if (!is_usable_instance_tag(instance_tag))
        log_message("Tesira instance tag holds a quote or control character: no command will be "
                    "sent for it");
    build_param_table();
}

tesira_device::~tesira_device() = default;

// The caller must hold port_mutex_; the port, once made, lives as long as the device, and
// port_made_ lets is_connected skip the lock after the first use.
std::shared_ptr<tesira_basic> tesira_device::get_port() {
    if (!port_) {
        port_ = std::make_shared<tesira_basic>(server_address, login_hooks_, login_view_);
        port_made_ = true;
    }
    return port_;
}

void tesira_device::enable_caching() {
    // Each switch empties the cache, so words read before caching was switched on, or kept since
    // the last pass, are never served.
    caching_ = true;
    std::lock_guard lock(cache_mutex_);
    cache_lines_.clear();
}

void tesira_device::disable_caching() {
    caching_ = false;
    std::lock_guard lock(cache_mutex_);
    cache_lines_.clear();
}

void tesira_device::clear_cache() {
    std::lock_guard lock(cache_mutex_);
    cache_lines_.clear();
}

std::optional<std::uint32_t> tesira_device::find_cached_value(std::int32_t block_type,
                                                              std::int32_t word) {
    std::lock_guard lock(cache_mutex_);
    return cache_lines_.find_cached_value(block_type, word);
}

std::uint32_t tesira_device::get_attribute(const std::string &attribute, std::string &value) {
    // Goes through counted() so the server's silence bookkeeping hears of the read;
    // get_monitor_params calls read_attribute directly and does its own counting instead.
    return counted(read_attribute(attribute, value));
}

std::uint32_t tesira_device::read_attribute(const std::string &attribute, std::string &value) {
    // A refused tag or attribute gives status_failed, not status_unsupported, so it is never taken
    // for a silent server.
    if (!is_usable_instance_tag(instance_tag) || !tesira_basic::is_safe_command_text(attribute))
        return status_failed;
    std::lock_guard lock(port_mutex_);
    const auto port = get_port();
    // No connection and no login both give status_unsupported, which counted() turns into an
    // unanswered exchange.
    if (!port->ensure_connected())
        return status_unsupported;
    const int result = port->get(instance_tag, attribute, value);
    if (result != 0)
        return to_status(result);
    // Only the part after the first colon is the value: a reply "value: \"Amp 1\"" yields "Amp 1",
    // and a reply without a colon is an error.
    const size_t colon = value.find(':');
    if (colon == std::string::npos)
        return status_failed;
    value = trim_value(value.substr(colon + 1));
    return status_ok;
}

std::uint32_t tesira_device::set_attribute(const std::string &attribute, const std::string &value) {
    std::string reply;
    // Same checks and counting as the three-argument form; the server's reply line is read and
    // discarded.
    return set_attribute(attribute, value, reply);
}

std::uint32_t tesira_device::set_attribute(const std::string &attribute, const std::string &value,
                                           std::string &reply) {
    if (!is_usable_instance_tag(instance_tag) || !tesira_basic::is_safe_command_text(attribute) ||
        !tesira_basic::is_safe_command_text(value)) {
        log_message("Refusing a tesira setting with a quote or control character in it");
        return status_failed;
    }
    std::lock_guard lock(port_mutex_);
    const auto port = get_port();
    if (!port->ensure_connected())
        return counted(status_unsupported);
    return counted(to_status(port->set(instance_tag, attribute, value, reply)));
}

// status_failed also lands in note_asked, because an error reply shows the server is there.
std::uint32_t tesira_device::counted(std::uint32_t code) {
    // A refusal or an error reply is an answer: the server is there.
    if (code == status_unsupported)
        count_unanswered_exchange();
    else
        note_asked();
    return code;
}

void tesira_device::count_unanswered_exchange() {
    // Only this thread's own earlier get_port() made the port, so it is
    // there to ask. A connection that got no descriptor asked nothing: that
    // is this computer's limit, not a silent server.
    if (port_ && port_->had_no_descriptor())
        count_unasked(descriptor_budget::process().unasked_reason());
    else
        count_unanswered();
}

// The attribute's boolean answer stands in for the raw word: 1 when muted, else 0.
std::uint32_t tesira_device::read_mute_word(tesira_basic &port, int channel, std::uint32_t &word) {
    std::string reply;
    const int result = port.get(instance_tag, channel_attribute("mute", channel), reply);
    if (result != 0)
        return to_status(result);
    word = parse_tesira_bool(reply) ? 1 : 0;
    return status_ok;
}

std::uint32_t tesira_device::read_words(tesira_basic &port, const param_block &block,
                                        std::vector<std::uint32_t> &words) {
    // A read of exactly one mute word is answered by the mute attribute alone, without a peek.
    if (block.type == kMuteBlock && block.start == block.end && is_mute_word(block.start)) {
        std::uint32_t muted = 0;
        const std::uint32_t code = read_mute_word(port, block.start / kMuteWordStride, muted);
        if (code == status_ok)
            words.push_back(muted);
        return code;
    }

    std::string reply;
    const int result = port.peek(instance_tag, to_tesira_address(block),
                                 static_cast<int>(block.word_count()), reply);
    if (result != 0) {
        if (!port.had_no_descriptor())
            log_message("Failed to read parameter");
        return to_status(result);
    }
    // Nothing reaches the caller's list unless the whole read succeeds.
    std::vector<std::uint32_t> read;
    if (!parse_words(reply, read) || read.size() != block.word_count())
        return status_failed;
    // After a peek of the mute block, the mute words inside the range are replaced by the
    // attribute's answers: for start 3 and end 12, words 5 and 10 go to read[2] and read[7], while
    // words 0 and 15 lie outside and are skipped.
    if (block.type == kMuteBlock) {
        for (int c = 0; c < kChannels; ++c) {
            const std::int32_t word = kMuteWordStride * c;
            if (word < block.start || word > block.end)
                continue;
            const std::uint32_t code =
                read_mute_word(port, c, read[static_cast<size_t>(word - block.start)]);
            // A failed mute read ends the whole read with its code, and the peeked words are not
            // kept.
            if (code != status_ok)
                return code;
        }
    }
    words.insert(words.end(), read.begin(), read.end());
    return status_ok;
}

std::uint32_t tesira_device::get_params(const param_block &block,
                                        std::vector<std::uint32_t> &words) {
    if (!is_addressable(block) || !is_usable_instance_tag(instance_tag))
        return status_failed;
    std::lock_guard lock(port_mutex_);
    // Errors from read_words, a malformed reply or a wrong word count included, pass through
    // counted() like any other result.
    return counted(read_words(*get_port(), block, words));
}

std::uint32_t tesira_device::put_params(const param_block &block,
                                        const std::vector<std::uint32_t> &words) {
    // refuse_write is asked before anything else, so a refused write sends nothing and is not
    // counted either way.
    if (refuse_write())
        return status_failed;
    // A write must fill the block exactly: a block of words 25 to 26 takes two words, no more and
    // no fewer.
    if (!is_addressable(block) || words.size() != block.word_count() ||
        !is_usable_instance_tag(instance_tag))
        return status_failed;
    std::lock_guard lock(port_mutex_);
    std::string reply;
    return counted(
        to_status(get_port()->poke(instance_tag, to_tesira_address(block), words, reply)));
}

std::uint32_t tesira_device::get_monitor_params(std::vector<int> &status) {
    std::string value;
    const std::uint32_t code = read_attribute("monitorData", value);
    // note_access runs for every monitor read, whatever its outcome.
    note_access();
    if (code != status_ok) {
        // Every failed monitor read counts towards offline; only one the
        // server left unanswered counts as silence.
        if (code == status_unsupported) {
            count_unanswered_exchange();
        } else {
            note_asked();
            count_failure();
        }
        // One not asked did not time out: the monitoring says how many
        // there are, once, not a line each.
        if (unasked_reason().empty())
            log_message("timed out streak: " + std::to_string(timeout_streak.load()));
        return code;
    }
    note_asked();
    // A reply that holds no monitor words is a failed read like an error
    // reply: it counts towards offline and clears nothing.
    std::vector<std::uint32_t> words;
    // Both a missing bracket list and a list of the wrong length fail the same way, with the
    // streak logged.
    if (!parse_words(value, words) || words.size() != kMonitorWords) {
        count_failure();
        log_message("timed out streak: " + std::to_string(timeout_streak.load()));
        return status_failed;
    }
    // Only a complete reply of kMonitorWords words clears the failure count.
    clear_failures();
    monitor_words block{};
    std::copy(words.begin(), words.end(), block.begin());
    std::vector<int> simplified;
    compute_simplified_status(block, simplified);
    status.insert(status.end(), simplified.begin(), simplified.end());
    status.push_back(0); // changes made on the amplifier are never reported
    return status_ok;
}

std::uint32_t tesira_device::get_name(std::string &name) {
    return get_attribute("ampName", name);
}

std::uint32_t tesira_device::set_name(const std::string &) {
    return status_ok; // the name lives in the Tesira configuration, not in the amplifier
}

std::uint32_t tesira_device::get_channel_names(std::vector<std::string> &names) {
    // The loop stops at the first failed channel; names already appended stay in the caller's
    // list, two of them if channel 3 fails.
    for (unsigned c = 0; c < kChannels; ++c) {
        std::string name;
        const std::uint32_t code = get_attribute(channel_attribute("channelName", c), name);
        if (code != status_ok)
            return code;
        names.push_back(name);
    }
    return status_ok;
}

std::uint32_t tesira_device::get_routed_names(std::vector<std::string> &) {
    return status_ok;
}

bool tesira_device::set_soft_reset_guard(const std::string &setting_text) {
    // A text that does not parse stores no guard, dropping any guard set before, so soft_reset
    // refuses until a valid one is set.
    const auto guard = parse_tesira_soft_reset_guard(setting_text);
    std::lock_guard lock(guard_mutex_);
    soft_reset_guard_ = guard;
    return guard.has_value();
}

std::uint32_t tesira_device::soft_reset() {
    if (refuse_write())
        return status_failed;
    std::optional<tesira_soft_reset_guard> guard;
    {
        std::lock_guard lock(guard_mutex_);
        guard = soft_reset_guard_;
    }
    if (!guard) {
        log_message(std::string("Soft reset of a tesira amplifier needs its guard code: the "
                                "setting ") +
                    tesira_soft_reset_guard_setting + " is empty");
        return status_unsupported;
    }
    // Writes the guard's first two values to words 25 and 26 of block type 0, through put_params
    // with its checks and counting.
    return put_params({0, kSoftResetGuardWord, kSoftResetGuardWord + 1},
                      {(*guard)[0], (*guard)[1]});
}

bool tesira_device::login_required(std::string &banner) {
    const tesira_login_view::state seen = login_view_->read();
    // Logged in, or a server that does not ask, means no login is required, and the banner is left
    // untouched.
    if (seen.logged_in || !seen.asks)
        return false;
    banner = seen.banner;
    return true;
}

bool tesira_device::last_login_banner(std::string &banner) {
    const tesira_login_view::state seen = login_view_->read();
    // Without a prompt seen there is no banner to give, so the caller's string is left as it was.
    if (!seen.prompted)
        return false;
    banner = seen.banner;
    return true;
}

void tesira_device::set_login(const std::string &user, const std::string &password) {
    std::lock_guard lock(port_mutex_);
    // Holding port_mutex_ keeps the new credentials from arriving in the middle of another
    // command's exchange.
    get_port()->set_login(user, password);
}

bool tesira_device::offer_login(const std::string &, const std::string &) {
    // try_to_lock keeps this call from waiting behind a command in progress: false means the port
    // was busy, and true only that it was free, not that a new connection was opened.
    std::unique_lock lock(port_mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    get_port()->reopen_for_new_login();
    return true;
}

bool tesira_device::is_connected() {
    // The first use makes the port, which connects.
    if (!port_made_) {
        std::lock_guard lock(port_mutex_);
        get_port();
    }
    // The answer comes from the login view, not the client, so no lock is held while reading it.
    return login_view_->read().logged_in;
}

std::uint32_t tesira_device::set_channel_names(const std::vector<std::string> &) {
    return status_unsupported;
}

std::uint32_t tesira_device::get_mute(unsigned channel, int &muted) {
    if (channel >= kChannels)
        return status_failed;
    std::string value;
    // On a failed read the value text need not be "true", so muted comes out 0 and only the
    // returned code tells the two apart.
    const std::uint32_t code = get_attribute(channel_attribute("mute", channel), value);
    muted = value == "true" ? 1 : 0;
    return code;
}

std::uint32_t tesira_device::set_mute(unsigned channel, unsigned state) {
    if (refuse_write())
        return status_failed;
    if (channel >= kChannels)
        return status_failed;
    // Any state other than 1 is sent as "false", so 2 unmutes as 0 does; set_power maps its state
    // the same way.
    return set_attribute(channel_attribute("mute", channel), state == 1 ? "true" : "false");
}

std::uint32_t tesira_device::set_power(unsigned state) {
    if (refuse_write())
        return status_failed;
    return set_attribute("ampPower", state == 1 ? "true" : "false");
}

std::uint32_t tesira_device::get_power_status(int &state) {
    std::string value;
    const std::uint32_t code = get_attribute("ampPower", value);
    state = value == "true" ? 1 : 0;
    return code;
}

std::uint32_t tesira_device::get_model(int &model_code, std::string &model_name,
                                       std::string &frame_type) {
    std::vector<std::uint32_t> words;
    // Reads word 3 of block type 0 alone through get_params, so the usual checks and counting
    // apply.
    const std::uint32_t code = get_params({0, kModelWord, kModelWord}, words);
    if (code != status_ok)
        return code;
    model_code = static_cast<int>(words[0]);
    model_name = tesira_model_name(model_code);
    frame_type = "tesira";
    return status_ok;
}

std::uint32_t tesira_device::get_bridge_mode(unsigned, int &, bool &) {
    return status_failed; // bridging is not reported through the Tesira server
}

std::uint32_t tesira_device::get_channel_labels(int, std::string &, std::string &) {
    return status_ok;
}

std::uint32_t tesira_device::get_single_param(const param_descriptor &row, param_value &value) {
    const tesira_param_address *address = row.tesira_address();
    if (address == nullptr)
        return status_failed;
    const std::int32_t type = address->block_type;
    const std::int32_t word = address->word_index;
    std::vector<std::uint32_t> words;
    // With caching off every word is its own one-word peek.
    if (!caching_) {
        const std::uint32_t code = get_params({type, word, word}, words);
        if (code == status_ok)
            value = words[0];
        return code;
    }

    // cache_mutex_ is held across the read of a missing line, so a second reader of the same line
    // waits for it to be stored instead of reading it again.
    std::lock_guard lock(cache_mutex_);
    if (const auto cached = cache_lines_.find_cached_value(type, word)) {
        value = *cached;
        return status_ok;
    }
    const auto line = param_to_cacheline(type, word);
    if (!line) {
        // A word outside every cache range (fuse_actual_limit) is read alone.
        const std::uint32_t code = get_params({type, word, word}, words);
        if (code == status_ok)
            value = words[0];
        return code;
    }
    log_printf("Cache miss - reading cache line %d:%d-%d", line->type, line->start, line->end);
    const std::uint32_t code = get_params(*line, words);
    if (code != status_ok)
        return code;
    value = words[0];
    cache_lines_.store_cache_line(*line, words);
    return status_ok;
}

std::uint32_t tesira_device::put_single_param(const param_descriptor &row,
                                              const std::string &text) {
    if (refuse_write())
        return status_failed;
    const tesira_param_address *address = row.tesira_address();
    if (address == nullptr)
        return status_failed;
    std::uint32_t word = 0;
    if (try_to_raw_value(row, text, word) != status_ok)
        return status_failed;
    // The read cache keeps its old copy until it is emptied: callers switch
    // caching on for a pass of reads only.
    return put_params({address->block_type, address->word_index, address->word_index}, {word});
}

void tesira_device::build_param_table() {
    std::lock_guard lock(params_mutex);
    // Once a table has been built, later calls keep it; a failed version query leaves params_valid
    // false and both lists empty, so the next call tries again.
    if (params_valid)
        return;
    all_params.clear();
    live_params.clear();
    float version = 0;
    if (get_dico_version(*this, version) != status_ok)
        return;
    dico_version_value.exchange(version);
    ptg2_sequential_support.exchange(dico_version_value.load() >=
                                     tesira_t2_cable_resistance_version);
    t2_cable_resistance_support.exchange(dico_version_value.load() >=
                                         tesira_t2_cable_resistance_version);
    // Which table is used follows the version check just made: versions at or above
    // tesira_t2_cable_resistance_version get the table for that support.
    const tesira_param_rows &rows = tesira_param_table(t2_cable_resistance_support.load());
    all_params = rows.all;
    live_params = rows.live;
    params_valid.exchange(true);
}

} // namespace orv::amp
