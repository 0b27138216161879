#pragma once
// A recording device that also measures: raw parameter blocks from a store,
// a measurement stage that ends after a set number of polls, and pilot-tone
// calls that answer from fields. Any call can be made to fail by the start of
// its recorded text.
#include "tests/operations/recording_device.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovo_test {

// A float's IEEE-754 bit pattern, as the amplifier carries it.
std::uint32_t float_bits(float value);

class measuring_device : public recording_device {
public:
    // Block type -> words; reads past the end answer zeros.
    std::map<int, std::vector<std::uint32_t>> blocks;
    // The code of block reads and writes that succeed (0, or 6 "Parameter
    // accepted").
    std::uint32_t block_code = 0;
    // A read starting at this word delivers one word fewer.
    int short_read_start = -1;
    // Stage result polls that answer 0 before the stage ends; -1: it never does.
    int stage_polls = 1;
    // Calibration polls that answer "not done"; -1: it never completes.
    int calibration_polls = 1;
    orv::amp::ptg2_calibration_result results;
    // Recorded calls that start with one of these answer its code.
    std::map<std::string, std::uint32_t> failures;

    std::uint32_t get_params(const orv::amp::param_block &block,
                             std::vector<std::uint32_t> &words) override;
    std::uint32_t put_params(const orv::amp::param_block &block,
                             const std::vector<std::uint32_t> &words) override;
    std::uint32_t set_ptg2_ref_impedances(unsigned channel, float t1, float t2) override;
    std::uint32_t set_ptg2_signal(unsigned channel, unsigned f1, unsigned f2, float a1,
                                  float a2) override;
    std::uint32_t set_ptg2_factors(unsigned channel, float t1, float t2) override;
    std::uint32_t set_ptg2_signal_all(unsigned f1, unsigned f2, float a1, float a2) override;
    std::uint32_t start_ptg2_calibration(orv::amp::ptg2_calibration_mask mask) override;
    std::uint32_t is_ptg2_calibration_done(orv::amp::ptg2_calibration_mask mask,
                                           int &done) override;
    std::uint32_t enable_ptg2(int model_code, unsigned channel, unsigned enable) override;
    std::uint32_t get_calibration_results(unsigned channel,
                                          orv::amp::ptg2_calibration_result &out) override;

private:
    // Records the call; the code of the failure it matches, else 0.
    std::uint32_t answer(const std::string &call);

    bool stage_running_ = false;
    int stage_polled_ = 0;
    int calibration_polled_ = 0;
};

} // namespace tovo_test
