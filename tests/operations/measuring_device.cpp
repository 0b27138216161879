/*
 * Implements the measuring device's overrides. Each one formats its arguments into a call text,
 * and answer records that text and returns the code of the first failures entry the text starts
 * with, or 0. Block reads and writes go through blocks. A write at word 0 of block 6 starts a
 * stage, and reads of block 6 from word 5 end it after stage_polls polls. Pilot-tone calibration
 * counts its polls the same way, starting from start_ptg2_calibration.
 */
#include "tests/operations/measuring_device.h"

#include <bit>
#include <cstdio>

namespace tovo_test {

namespace {

// Renders a block as type start..end: type 6 with words 1 to 4 gives 6 1..4, which tests count as
// put_params 6 1..4.
std::string block_text(const orv::amp::param_block &block) {
    return std::to_string(block.type) + " " + std::to_string(block.start) + ".." +
           std::to_string(block.end);
}

std::string number(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

std::uint32_t float_bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

std::uint32_t measuring_device::answer(const std::string &call) {
    record(call);
    // The map runs in key order, so when several prefixes match, the smallest key's code is
    // returned; rfind at position 0 tests for a prefix.
    for (const auto &[prefix, code] : failures)
        if (call.rfind(prefix, 0) == 0)
            return code;
    return 0;
}

std::uint32_t measuring_device::get_params(const orv::amp::param_block &block,
                                           std::vector<std::uint32_t> &words) {
    // A failing read returns before the stage counter moves, so it does not count as a poll.
    if (const std::uint32_t code = answer("get_params " + block_text(block)))
        return code;
    std::vector<std::uint32_t> &store = blocks[block.type];
    if (block.type == 6 && block.start == 5 && stage_running_) {
        // With stage_polls 1, the first poll checks 0 >= 1 and leaves word 5 at 0, and the second
        // checks 1 >= 1 and ends the stage with word 5 set to 1. With -1, the short-circuit never
        // increments the counter and the stage never ends.
        if (stage_polls >= 0 && stage_polled_++ >= stage_polls) {
            stage_running_ = false;
            store.resize(std::max<std::size_t>(store.size(), 6));
            store[5] = 1;
        }
    }
    words.clear();
    for (int word = block.start; word <= block.end; ++word)
        words.push_back(static_cast<std::size_t>(word) < store.size() ? store[word] : 0);
    // Drops the last word, so callers meet a reply one word shorter than the block they asked for.
    if (block.start == short_read_start)
        words.pop_back();
    return block_code;
}

std::uint32_t measuring_device::put_params(const orv::amp::param_block &block,
                                           const std::vector<std::uint32_t> &words) {
    std::string call = "put_params " + block_text(block) + " =";
    for (const std::uint32_t word : words)
        call += " " + std::to_string(word);
    if (const std::uint32_t code = answer(call))
        return code;
    std::vector<std::uint32_t> &store = blocks[block.type];
    // The store grows to hold word end, so a later read of this block returns what was written
    // instead of zeros.
    store.resize(std::max<std::size_t>(store.size(), static_cast<std::size_t>(block.end) + 1));
    for (std::size_t k = 0; k < words.size(); ++k)
        store[static_cast<std::size_t>(block.start) + k] = words[k];
    // Only a write starting at word 0 restarts the stage; a write of 6 1..4 leaves a running or
    // ended stage as it was.
    if (block.type == 6 && block.start == 0) {
        store.resize(std::max<std::size_t>(store.size(), 6));
        store[5] = 0;
        stage_running_ = true;
        stage_polled_ = 0;
    }
    return block_code;
}

std::uint32_t measuring_device::set_ptg2_ref_impedances(unsigned channel, float t1, float t2) {
    return answer("set_ptg2_ref_impedances " + std::to_string(channel) + number(" %.2f", t1) +
                  number(" %.2f", t2));
}

std::uint32_t measuring_device::set_ptg2_signal(unsigned channel, unsigned f1, unsigned f2,
                                                float a1, float a2) {
    return answer("set_ptg2_signal " + std::to_string(channel) + " " + std::to_string(f1) + " " +
                  std::to_string(f2) + number(" %.3f", a1) + number(" %.3f", a2));
}

std::uint32_t measuring_device::set_ptg2_factors(unsigned channel, float t1, float t2) {
    return answer("set_ptg2_factors " + std::to_string(channel) + number(" %.3f", t1) +
                  number(" %.3f", t2));
}

std::uint32_t measuring_device::set_ptg2_signal_all(unsigned f1, unsigned f2, float a1, float a2) {
    return answer("set_ptg2_signal_all " + std::to_string(f1) + " " + std::to_string(f2) +
                  number(" %.3f", a1) + number(" %.3f", a2));
}

std::uint32_t measuring_device::start_ptg2_calibration(orv::amp::ptg2_calibration_mask mask) {
    // Reset before answer, so even a refused start restarts the poll count.
    calibration_polled_ = 0;
    char text[64];
    std::snprintf(text, sizeof text, "start_ptg2_calibration 0x%x", mask);
    return answer(text);
}

std::uint32_t measuring_device::is_ptg2_calibration_done(orv::amp::ptg2_calibration_mask mask,
                                                         int &done) {
    char text[64];
    std::snprintf(text, sizeof text, "is_ptg2_calibration_done 0x%x", mask);
    if (const std::uint32_t code = answer(text))
        return code;
    // Reports the whole mask as done once calibration_polls polls have answered 0: with 1, the
    // second poll reports done; a failed poll returns above without counting.
    done = calibration_polls >= 0 && calibration_polled_++ >= calibration_polls
               ? static_cast<int>(mask)
               : 0;
    return 0;
}

std::uint32_t measuring_device::enable_ptg2(int model_code, unsigned channel, unsigned enable) {
    return answer("enable_ptg2 " + std::to_string(model_code) + " " + std::to_string(channel) +
                  " " + std::to_string(enable));
}

std::uint32_t measuring_device::get_calibration_results(unsigned channel,
                                                        orv::amp::ptg2_calibration_result &out) {
    if (const std::uint32_t code = answer("get_calibration_results " + std::to_string(channel)))
        return code;
    out = results;
    return 0;
}

} // namespace tovo_test
