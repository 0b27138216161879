/*
 * Builds the tables that tie each position of the amplifier's monitor vector to a `mon_` attribute
 * of the frame row or of one channel row, and uses them to copy a read vector into those rows. The
 * tables sit in one file-scope object. Every accessor goes through built_tables, which fills that
 * object on the first call only, so callers need no set order. read_monitor_status walks the
 * monitor block's fields and turns each reason code into text. set_offline_status writes the same
 * per-channel keys directly, each level unknown and each reason empty.
 */
#include "operations/monitor_fields.h"

#include "devices/status_engine.h"
#include "operations/frame_reading.h"

#include <array>
#include <mutex>
#include <string_view>

namespace orv {

namespace {

// The order here fixes each aspect's offset inside a channel's six positions: amp at 2+6c, load at
// 4+6c and signal at 6+6c, each followed by its reason.
constexpr std::array<std::string_view, 3> channel_aspects = {"amp", "load", "signal"};

struct monitor_tables {
    std::vector<monitor_field> fields;
    std::vector<monitor_block> monitor;
    std::vector<monitor_block> impedance;
};

monitor_tables tables;
std::once_flag tables_built;

void build_tables() {
    const auto reason = [](std::uint32_t code) { return reason_code_to_text(code); };
    std::vector<monitor_field> &fields = tables.fields;
    fields.push_back({0, "mon_frame_status", 0, -1, {}});
    fields.push_back({1, "mon_frame_reason", 0, -1, reason});
    for (int c = 0; c < 4; ++c) {
        // Example for c = 2: the index starts at 14, giving amp 14/15, load 16/17 and signal
        // 18/19. Channel 3 ends at 25, which leaves 26 for the dirty flag.
        int index = 2 + 6 * c;
        for (const std::string_view aspect : channel_aspects) {
            const std::string prefix = "mon_" + std::string(aspect);
            fields.push_back({index++, prefix + "_status", 1, c, {}});
            fields.push_back({index++, prefix + "_reason", 1, c, reason});
        }
    }
    fields.push_back({26, "mon_dirty_status", 0, -1, {}});
    // The finished field list is copied into the single monitor block, so it must be complete
    // before this line runs.
    tables.monitor.push_back({amp::param_block{0, 0, 1}, fields});
    for (int c = 0; c < 4; ++c)
        tables.impedance.push_back({amp::param_block{4, 1540 + 296 * c, 1835 + 296 * c}, {}});
}

const monitor_tables &built_tables() {
    // If several threads call this first at the same time, they wait until the one build finishes,
    // so none of them sees a half-filled table.
    std::call_once(tables_built, build_tables);
    return tables;
}

} // namespace

std::string reason_code_to_text(std::uint32_t code) {
    if (code < amp::status_reason_names.size())
        return std::string(amp::status_reason_text(code));
    // Any code at or past the table's size lands here; for a table of 50 names, code 50 gives
    // "Unknown: 50".
    return "Unknown: " + std::to_string(code);
}

void init_monitor_fields() {
    built_tables();
}

const std::vector<monitor_field> &monitor_fields() {
    return built_tables().fields;
}
const std::vector<monitor_block> &monitor_blocks() {
    return built_tables().monitor;
}
const std::vector<monitor_block> &impedance_blocks() {
    return built_tables().impedance;
}

std::uint32_t read_monitor_status(amp::device &device, model &frame, std::vector<model> &channels,
                                  bool &offline) {
    std::vector<int> values;
    const std::uint32_t code = device.get_monitor_params(values);
    // The offline state is taken before the code is checked, so the caller gets it even when the
    // read failed.
    offline = device.is_offline();
    if (code != 0)
        return code;
    // An answer without a status is no status: a failed read.
    if (values.empty())
        return amp::status_failed;
    for (const monitor_block &block : monitor_blocks()) {
        for (const monitor_field &field : block.fields) {
            // Positions are counted from the block's start. A short vector fills only its first
            // fields, and the rest are skipped.
            const long position = static_cast<long>(field.index) - block.block.start;
            if (position < 0 || static_cast<std::size_t>(position) >= values.size())
                continue;
            const auto value =
                static_cast<std::uint32_t>(values[static_cast<std::size_t>(position)]);
            const std::string text =
                field.conversion ? field.conversion(value) : std::to_string(value);
            set_addressed_attr(field.key, field.scope, field.channel, frame, channels, text);
        }
    }
    return code;
}

void set_offline_status(model &frame, std::vector<model> &channels) {
    // The keys match those that build_tables creates, except the dirty flag, which keeps its
    // value.
    const std::string unknown = std::to_string(status_level_unknown);
    frame.set("mon_frame_status", unknown);
    frame.set("mon_frame_reason", "");
    for (model &channel : channels) {
        for (const std::string_view aspect : channel_aspects) {
            const std::string prefix = "mon_" + std::string(aspect);
            channel.set(prefix + "_status", unknown);
            channel.set(prefix + "_reason", "");
        }
    }
}

} // namespace orv
