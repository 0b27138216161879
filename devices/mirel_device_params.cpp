// The Mirel device's R36 transactions (parameter blocks, the monitor read),
// its dictionary version, its parameter table and its single-parameter reads
// and writes.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "catalogue/format_command.h"
#include "catalogue/mirel_commands.h"
#include "catalogue/value_text.h"
#include "common/logger.h"
#include "common/strings.h"
#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "devices/mirel_table_build.h"
#include "devices/status_engine.h"
#include "driver/eth_port.h"
#include "driver/r36_monitor_read.h"
#include "driver/r36_param_read.h"
#include "driver/r36_transaction.h"

namespace orv::amp {
namespace {

// The status is computed from the first monitor words of the payload; a
// response must carry them after its header word. What follows them, up to
// the 61 words of a whole packet, nothing reads.
constexpr std::uint8_t monitor_reply_min_words = 1 + std::tuple_size_v<monitor_words>;

// Return codes of a parameter transaction that mean the device did it.
bool parameter_done(int return_code) {
    return return_code == R36SPI::CParamReturnCode::kOk ||
           return_code == R36SPI::CParamReturnCode::kParameterAccepted;
}

// These two diagnostics go to standard output, which the front end reads
// and discards for the backend's whole life.
void print_diagnostic(const char *text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// The number at the start of a reply ("7.2", " 6", "5.9e0 ..."): leading
// blanks skipped, an optional sign, digits with an optional point, an
// optional exponent; 0.0 when the text does not begin with one.
float leading_decimal(const std::string &text) {
    size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos)
        return 0.0f;
    const size_t start = at;
    auto digits = [&] {
        const size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at - from;
    };
    if (text[at] == '+' || text[at] == '-')
        ++at;
    size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits();
    }
    if (mantissa == 0)
        return 0.0f;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        const size_t before = at++;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (digits() == 0)
            at = before;
    }
    const float value = std::strtof(text.substr(start, at - start).c_str(), nullptr);
    return std::isfinite(value) ? value : 0.0f;
}

} // namespace

std::uint32_t mirel_device::get_params(const param_block &block,
                                       std::vector<std::uint32_t> &words) {
    const std::string interface_address = select_network_interface();
    if (interface_address.empty())
        return unasked();
    const int count = block.end + 1 - block.start;
    // One block is one packet; a caller keeps it to what a packet carries.
    if (count <= 0 || count > R36SPI::kMaxParamValues) {
        log_message("get_params: a block of " + std::to_string(count) +
                    " words does not fit one packet");
        return status_failed;
    }
    R36SPI::CCorvanEthPort port{interface_address};
    port.Connect(device_address);
    R36SPI::CParamReadTransaction transaction;
    transaction.command.SetType(block.type);
    transaction.command.SetIndex(block.start);
    transaction.command.SetCount(count);
    R36SPI::CPacket received;
    const std::uint32_t code =
        port.TransceivePacket(transaction.command.Serialize().Image(), received.Image());
    count_exchange(port.HadNoDescriptor(), code);
    if (code != status_ok)
        return code;

    auto &response = transaction.response;
    if (!response.Parse(received)) {
        print_diagnostic("Parse failed.\n");
        return status_failed;
    }
    // The reply must answer this read, or its words belong elsewhere.
    if (response.GetType() != block.type || response.GetIndex() != block.start) {
        log_message("get_params: reply for block " + std::to_string(response.GetType()) + " word " +
                    std::to_string(response.GetIndex()) + ", asked for block " +
                    std::to_string(block.type) + " word " + std::to_string(block.start));
        return status_failed;
    }
    const int return_code = response.GetReturnCode().GetCode();
    if (!parameter_done(return_code)) {
        print_diagnostic(response.GetReturnCode().GetText());
        return static_cast<std::uint32_t>(return_code);
    }
    std::vector<std::uint32_t> values;
    response.GetValues(values);
    if (response.GetCount() != count || values.size() != static_cast<size_t>(count)) {
        log_message("get_params: reply carries " + std::to_string(values.size()) +
                    " words, asked for " + std::to_string(count));
        return status_failed;
    }
    words = std::move(values);
    return static_cast<std::uint32_t>(return_code);
}

std::uint32_t mirel_device::put_params(const param_block &block,
                                       const std::vector<std::uint32_t> &words) {
    log_message("put_params...");
    if (refuse_write())
        return status_failed;
    if (words.size() != block.word_count() || words.empty() ||
        words.size() > static_cast<size_t>(R36SPI::kMaxParamValues)) {
        log_message("put_params: " + std::to_string(words.size()) + " words for a block of " +
                    std::to_string(block.word_count()) + ", not sent");
        return status_failed;
    }
    const std::string interface_address = select_network_interface();
    if (interface_address.empty())
        return unasked();
    R36SPI::CCorvanEthPort port{interface_address};
    port.Connect(device_address);
    R36SPI::CParamWriteTransaction transaction;
    transaction.command.SetType(block.type);
    transaction.command.SetIndex(block.start);
    transaction.command.SetCount(static_cast<std::int32_t>(words.size()));
    transaction.command.SetValues(words.data(), words.size());
    R36SPI::CPacket received;
    const std::uint32_t code =
        port.TransceivePacket(transaction.command.Serialize().Image(), received.Image());
    count_exchange(port.HadNoDescriptor(), code);
    if (code != status_ok)
        return code;

    auto &response = transaction.response;
    if (!response.Parse(received)) {
        print_diagnostic("Parse failed.\n");
        return status_failed;
    }
    if (response.GetType() != block.type || response.GetIndex() != block.start) {
        log_message("put_params: reply for block " + std::to_string(response.GetType()) + " word " +
                    std::to_string(response.GetIndex()) + ", wrote block " +
                    std::to_string(block.type) + " word " + std::to_string(block.start));
        return status_failed;
    }
    // A write reply carries no values, so the count it names is not checked:
    // an amplifier that answers count 0 has still written the block.
    const int return_code = response.GetReturnCode().GetCode();
    if (!parameter_done(return_code))
        print_diagnostic(response.GetReturnCode().GetText());
    return static_cast<std::uint32_t>(return_code);
}

std::uint32_t mirel_device::get_monitor_params(std::vector<int> &status) {
    log_message("get_monitor_params...");
    const std::string interface_address = select_network_interface();
    if (interface_address.empty())
        return unasked();
    R36SPI::CPacket received;
    std::uint32_t code = status_ok;
    {
        // Closed before the flags read opens a port of its own: a pass holds
        // one descriptor at a time, or passes that each held one while
        // waiting for a second could take every place and wait each other out.
        R36SPI::CCorvanEthPort port{interface_address};
        port.Connect(device_address);
        R36SPI::CMonitorReadTransaction transaction;
        const R36SPI::R36PacketImage &request = transaction.command.Serialize().Image();
        note_access();
        code = port.TransceivePacket(request, received.Image());
        count_exchange(port.HadNoDescriptor(), code);
    }
    if (code == status_no_reply) {
        // One not asked did not time out: the monitoring says how many
        // there are, once, not a line each.
        if (unasked_reason().empty())
            log_message("timed out streak: " + std::to_string(timeout_streak.load()));
        return code;
    }
    if (code != status_ok)
        return code;
    // Only a monitor response carries monitor words; an acknowledgement, a
    // fault packet or a response cut short is a failed read, not a healthy
    // amplifier.
    if (received.GetCommand() != R36SPI::kCmdMonitorRdResponse ||
        received.GetLength() < monitor_reply_min_words) {
        log_message("get_monitor_params: reply is command " +
                    std::to_string(received.GetCommand()) + " of " +
                    std::to_string(received.GetLength()) + " words, not a monitor response");
        return status_failed;
    }
    clear_failures();

    hbx_binary_reply flags{};
    const std::uint32_t flags_code = hbx_param_bin("Dev.MD.FullBin?3", flags);
    if (flags_code != status_ok)
        return flags_code;

    monitor_words words{};
    const std::uint32_t *payload = received.GetSwappedPayload();
    std::copy(payload, payload + words.size(), words.begin());
    std::vector<int> computed;
    compute_simplified_status(words, computed);
    const std::uint32_t flags_word = std::uint32_t{flags[0]} | std::uint32_t{flags[1]} << 8 |
                                     std::uint32_t{flags[2]} << 16 | std::uint32_t{flags[3]} << 24;
    computed.push_back(static_cast<int>((flags_word >> mirel_dirty_flag_bit) & 1));
    status.insert(status.end(), computed.begin(), computed.end());
    return status_ok;
}

std::uint32_t mirel_device::refresh_dico_version() {
    std::string reply;
    std::uint32_t code = hbx_param("Amp.Version.SWFID?", reply);
    float version = 0.0f;
    if (code == status_ok) {
        version = leading_decimal(reply);
    } else {
        code = get_dico_version(*this, version);
        if (code != status_ok)
            version = 0.0f;
    }
    dico_version_value.store(version);
    ptg2_sequential_support.store(version >= 6.0f);
    t2_cable_resistance_support.store(version >= 6.0f);
    return code;
}

float mirel_device::dico_version() {
    refresh_dico_version();
    return dico_version_value.load();
}

void mirel_device::build_param_table() {
    build_mirel_param_table(
        *this,
        [this](int &model_code) {
            std::string model_name, frame_type;
            return get_model(model_code, model_name, frame_type);
        },
        [this] { refresh_dico_version(); });
}

std::uint32_t mirel_device::get_single_param(const param_descriptor &row, param_value &value) {
    const mirel_param_address *address = row.mirel_address();
    if (address == nullptr) {
        log_message("get_single_param: " + row.key + " is no Mirel parameter");
        return status_failed;
    }
    const std::string query = mirel_query_text(row, *address);
    const auto slot = static_cast<size_t>(address->retval_index);
    const auto expected = static_cast<size_t>(address->num_retvals);
    if (address->value_is_int == 1) {
        std::vector<std::uint32_t> values;
        const std::uint32_t code = query_ints(query, values);
        if (code != status_ok)
            return code;
        if (values.size() != expected || slot >= values.size())
            return status_failed;
        value = values[slot];
        return status_ok;
    }
    std::vector<float> values;
    const std::uint32_t code = query_floats(query, values);
    if (code != status_ok)
        return code;
    if (values.size() != expected || slot >= values.size())
        return status_failed;
    value = values[slot];
    return status_ok;
}

std::uint32_t mirel_device::put_single_param(const param_descriptor &row, const std::string &text) {
    if (refuse_write())
        return status_failed;
    const mirel_param_address *address = row.mirel_address();
    if (address == nullptr) {
        log_message("put_single_param: " + row.key + " is no Mirel parameter");
        return status_failed;
    }
    std::string values;
    if (address->num_retvals <= 1) {
        const std::uint32_t code = mirel_single_value_text(row, *address, text, values);
        if (code != status_ok)
            return code;
    } else {
        // One value of several: read them all, replace this one, write them
        // all back. The page's text is checked and printed canonically, so it
        // can only ever become one value.
        std::string canonical;
        if (!canonical_number_text(text, address->value_is_int == 1, canonical)) {
            log_message("Cannot write " + row.key + ": '" + log_excerpt(text) +
                        "' is no single number");
            return status_failed;
        }
        std::vector<std::string> current;
        const std::uint32_t code = query_strings(mirel_query_text(row, *address), current);
        if (code != status_ok)
            return code;
        const auto slot = static_cast<size_t>(address->retval_index);
        if (current.size() != static_cast<size_t>(address->num_retvals) || slot >= current.size())
            return status_failed;
        current[slot] = canonical;
        values = join_words(current);
    }
    const std::string command = mirel_setting_text(row, *address, values);
    if (!fits_mirel_text(command)) {
        log_message("put_single_param: the setting of " + row.key +
                    " does not fit the amplifier's command field");
        return status_failed;
    }
    return hbx_send(command);
}

} // namespace orv::amp
