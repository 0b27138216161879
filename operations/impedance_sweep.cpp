/*
 * Runs an impedance sweep on one amplifier channel and stores the result as a new impedance_sweeps
 * row. perform_impedance_sweep locks the device and calls sweep_locked, which finds the channel,
 * calls sweep_impedance (select the channel and write its cable resistance, run stage 3, read 296
 * words in chunks), converts the words with parse_impedance_data, then runs stage 2 and reads the
 * four DC resistances. Words travel raw, floats bit-cast in both directions, and each stage is
 * polled with waits taken from measurement_timing.
 */
#include "operations/impedance_sweep.h"

#include "backend/service/api.h"
#include "common/files.h"
#include "common/logger.h"
#include "devices/stage_wait.h"
#include "operations/frame_rows.h"
#include "operations/monitor_fields.h"
#include "operations/request_channel.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace orv {

namespace {

constexpr std::uint32_t sweep_stage = 3;
constexpr std::uint32_t dc_resistance_stage = 2;
// Words 1..4 of block 6, one selection word per channel.
constexpr amp::param_block channel_selection_block{6, 1, 4};
// Four words of block 4, one DC resistance per channel.
constexpr amp::param_block dc_resistance_block{4, 1536, 1539};
constexpr std::int32_t sweep_enable_word = 369;
constexpr std::int32_t cable_resistance_word = 3;
// Each channel's block-4 words sit this far apart, so channel c's word is the base word plus 375c.
constexpr std::int32_t channel_word_stride = 375;

std::uint32_t float_word(float value) {
    // bit_cast keeps the float's bit pattern; no numeric conversion takes place.
    return std::bit_cast<std::uint32_t>(value);
}

std::vector<float> as_floats(const std::vector<std::uint32_t> &words) {
    std::vector<float> values;
    values.reserve(words.size());
    for (const std::uint32_t word : words)
        values.push_back(std::bit_cast<float>(word));
    return values;
}

std::uint32_t put_word(amp::device &device, std::int32_t type, std::int32_t word,
                       std::uint32_t value) {
    // A one-word block, its start and end both the target word.
    const std::uint32_t code = device.put_params({type, word, word}, {value});
    // Any code block_transfer_done accepts becomes 0, so callers can treat every non-zero result
    // as failure.
    return amp::block_transfer_done(code) ? 0 : code;
}

// The words of a block small enough for one read; 1 when the device
// delivered another number of words.
std::uint32_t read_block(amp::device &device, const amp::param_block &block,
                         std::vector<std::uint32_t> &words) {
    std::vector<std::uint32_t> read;
    const std::uint32_t code = device.get_params(block, read);
    if (!amp::block_transfer_done(code))
        return code;
    // For example, the DC block 1536..1539 must return exactly four words.
    if (read.size() != block.word_count()) {
        log_message("Block " + std::to_string(block.type) + " words " +
                    std::to_string(block.start) + ".." + std::to_string(block.end) + ": " +
                    std::to_string(read.size()) + " words read, " +
                    std::to_string(block.word_count()) + " expected");
        return operation_refused;
    }
    // `words` changes only on success; every failure leaves it as it was.
    words = std::move(read);
    return 0;
}

std::string fixed(float value) {
    char text[64];
    // %f always prints six decimals, so 2.5 becomes "2.500000".
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

bool valid_position(int position) {
    return position >= 0 && static_cast<std::size_t>(position) < frame_channel_count;
}

std::uint32_t sweep_locked(amp::device &device, const model &request, api &service,
                           const measurement_timing &timing) {
    log_message("performing impedance sweep");
    request_channel channel;
    // A non-zero result ends the sweep before anything is written to the amplifier.
    if (const std::uint32_t code = find_request_channel(request, service, 1, channel))
        return code;
    std::vector<float> values;
    if (const std::uint32_t code =
            sweep_impedance(device, channel.row, channel.position, values, timing))
        return code;
    model row; // a new row: no id, the table gives it one
    if (!parse_impedance_data(values, row))
        return operation_refused;
    std::vector<float> dc_resistances;
    // The DC stage runs only after the sweep data has parsed; its block read guarantees four
    // values.
    if (const std::uint32_t code = measure_dc_resistance(device, dc_resistances, timing))
        return code;
    row.set("timestamp", timestamp_now());
    row.set("channel_id", std::to_string(channel.row.id));
    // The position was checked to be 0..3 during the sweep, and the DC block holds four words, so
    // the index stays in range.
    row.set("dc_resistance", fixed(dc_resistances[static_cast<std::size_t>(channel.position)]));
    // The row is moved into the queue, tagged with the request's id like the other queued rows.
    service.transaction_queue.push(
        table_update(service.get_generic_model("impedance_sweeps"), std::move(row), request.id));
    return 0;
}

} // namespace

void measurement_timing::wait(std::chrono::milliseconds duration) const {
    // A supplied sleep function takes the wait instead of the thread sleeping for real.
    if (sleep)
        sleep(duration);
    else
        std::this_thread::sleep_for(duration);
}

const measurement_timing &standard_measurement_timing() {
    // Built once on first use and shared by every later caller.
    static const measurement_timing timing;
    return timing;
}

std::vector<amp::param_block> gen_chunks(const amp::param_block &block, std::size_t chunk_size) {
    const std::size_t total = block.word_count();
    // A zero chunk size means no chunking, and a block that fits one chunk comes back unchanged.
    if (chunk_size == 0 || total <= chunk_size)
        return {block};
    std::vector<amp::param_block> chunks;
    for (std::size_t first = 0; first < total; first += chunk_size) {
        // For channel 0's block 1540..1835 (296 words) and chunk 50, the sixth pass has first 250
        // and last min(300, 296) - 1 = 295, giving 1790..1835 after five full chunks.
        const std::size_t last = std::min(first + chunk_size, total) - 1;
        chunks.push_back({block.type, block.start + static_cast<std::int32_t>(first),
                          block.start + static_cast<std::int32_t>(last)});
    }
    return chunks;
}

std::uint32_t read_chunks(amp::device &device, const amp::param_block &block,
                          std::vector<std::uint32_t> &words) {
    std::vector<std::uint32_t> read;
    read.reserve(block.word_count());
    // Chunks are read in order and appended, so the result keeps word order; the first failing
    // chunk returns at once.
    for (const amp::param_block &chunk : gen_chunks(block, param_read_chunk)) {
        std::vector<std::uint32_t> chunk_words;
        if (const std::uint32_t code = read_block(device, chunk, chunk_words))
            return code;
        read.insert(read.end(), chunk_words.begin(), chunk_words.end());
    }
    words = std::move(read);
    return 0;
}

std::uint32_t run_stage(amp::device &device, std::uint32_t stage,
                        const measurement_timing &timing) {
    // If the stage word cannot be written, no waiting happens.
    if (const std::uint32_t code =
            put_word(device, amp::stage_command_block.type, amp::stage_command_block.start, stage))
        return code;
    // Every read of the stage result, the first included, comes a poll
    // interval (0.5 s) after what went before it.
    return amp::wait_for_stage_end(
        device, timing.stage_poll_interval, timing.stage_poll_limit,
        [&timing](std::chrono::milliseconds duration) { timing.wait(duration); });
}

std::uint32_t init_impedance_sweep(amp::device &device, const model &channel, int position) {
    // Checked first, so a bad position never touches the amplifier.
    if (!valid_position(position))
        return operation_refused;
    // The cable resistance is checked before the amplifier is touched.
    const std::string *text = channel.find("t1_cable_resistance");
    const std::optional<float> cable_resistance =
        text ? parse_finite_float(*text) : std::optional<float>();
    if (!cable_resistance || *cable_resistance < 0) {
        log_message("Channel " + std::to_string(channel.id) +
                    " has no usable t1_cable_resistance (" +
                    log_excerpt(text ? *text : std::string("missing")) + "); no sweep");
        return operation_refused;
    }
    // Exactly one selection word is 1: position 2 gives {0, 0, 1, 0}.
    std::vector<std::uint32_t> selection(frame_channel_count, 0);
    selection[static_cast<std::size_t>(position)] = 1;
    const std::uint32_t code = device.put_params(channel_selection_block, selection);
    if (!amp::block_transfer_done(code))
        return code;
    // Position 2 gives offset 750, so the sweep enable goes to word 1119 and the cable resistance
    // to word 753.
    const std::int32_t offset = channel_word_stride * position;
    if (const std::uint32_t put = put_word(device, 4, sweep_enable_word + offset, float_word(1.0f)))
        return put;
    log_message("Initializing impedance sweep w/ cable resistance: " + fixed(*cable_resistance));
    // The resistance is written only after the selection and the enable word have succeeded.
    return put_word(device, 4, cable_resistance_word + offset, float_word(*cable_resistance));
}

std::uint32_t get_impedances(amp::device &device, int position, std::vector<float> &values) {
    if (!valid_position(position))
        return operation_refused;
    // Called before impedance_blocks is read.
    init_monitor_fields();
    const std::vector<monitor_block> &blocks = impedance_blocks();
    // The position is also checked against the block table's actual size before indexing it.
    if (static_cast<std::size_t>(position) >= blocks.size())
        return operation_refused;
    std::vector<std::uint32_t> words;
    if (const std::uint32_t code =
            read_chunks(device, blocks[static_cast<std::size_t>(position)].block, words))
        return code;
    // Checks the total after chunking, in case the block's span differs from 296 words.
    if (words.size() != impedance_words) {
        log_message("Impedance data of " + std::to_string(words.size()) + " words, " +
                    std::to_string(impedance_words) + " expected");
        return operation_refused;
    }
    values = as_floats(words);
    log_message(payload_to_text(values));
    return 0;
}

std::uint32_t sweep_impedance(amp::device &device, const model &channel, int position,
                              std::vector<float> &values, const measurement_timing &timing) {
    // Each step runs only if the one before returned 0, so a failed init never starts the stage.
    if (const std::uint32_t code = init_impedance_sweep(device, channel, position))
        return code;
    if (const std::uint32_t code = run_stage(device, sweep_stage, timing))
        return code;
    return get_impedances(device, position, values);
}

std::uint32_t get_dcresistance(amp::device &device, std::vector<float> &values) {
    std::vector<std::uint32_t> words;
    // Four words fit one read, so no chunking is needed.
    if (const std::uint32_t code = read_block(device, dc_resistance_block, words))
        return code;
    values = as_floats(words);
    log_message(payload_to_text(values));
    return 0;
}

std::uint32_t measure_dc_resistance(amp::device &device, std::vector<float> &values,
                                    const measurement_timing &timing) {
    if (const std::uint32_t code = run_stage(device, dc_resistance_stage, timing))
        return code;
    return get_dcresistance(device, values);
}

bool parse_impedance_data(const std::vector<float> &values, model &row) {
    if (values.size() != impedance_words) {
        log_message("Impedance data of " + std::to_string(values.size()) + " values, " +
                    std::to_string(impedance_words) + " expected");
        return false;
    }
    // The first 148 values are the real parts and the next 148 the imaginary parts.
    const std::vector<float> reals(values.begin(), values.begin() + impedance_points);
    const std::vector<float> imags(values.begin() + impedance_points, values.end());
    std::vector<float> magnitudes;
    magnitudes.reserve(impedance_points);
    for (std::size_t i = 0; i < impedance_points; ++i)
        magnitudes.push_back(std::hypot(reals[i], imags[i]));
    row.set("reals", join_floats(reals));
    row.set("imags", join_floats(imags));
    row.set("abs", join_floats(magnitudes));
    return true;
}

std::uint32_t perform_impedance_sweep(const std::shared_ptr<amp::device> &device,
                                      const model &request, api &service,
                                      const measurement_timing &timing) {
    // The lock covers both stages and every read, so the DC values belong to the same selection as
    // the sweep.
    std::lock_guard lock(device->device_mutex);
    try {
        return sweep_locked(*device, request, service, timing);
    } catch (const std::exception &e) {
        log_message(std::string("perform_impedance_sweep: ") + log_excerpt(e.what()));
        return operation_refused;
    }
}

std::string payload_to_text(const std::vector<float> &values) {
    std::ostringstream text;
    text << "Payload size: " << values.size() << "\n";
    for (const float value : values)
        text << value << " ";
    text << "\n***\n";
    return text.str();
}

std::string join_floats(const std::vector<float> &values) {
    std::string text;
    for (const float value : values) {
        // A blank goes only between values: {1, 2} gives "1.000000 2.000000".
        if (!text.empty())
            text += ' ';
        text += fixed(value);
    }
    return text;
}

} // namespace orv
