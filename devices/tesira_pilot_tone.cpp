// Pilot-tone set-up, calibration and results of a Tesira-hosted amplifier:
// raw words of block type 5. Channel c owns 21 words from word 21c on.
#include "catalogue/conversions.h"
#include "common/logger.h"
#include "devices/tesira_device.h"

namespace orv::amp {

namespace {

constexpr std::int32_t kPilotToneBlock = 5;
constexpr std::int32_t kWordsPerChannel = 21;
constexpr unsigned kChannels = 4;
// Offsets inside a channel's words (tone 1 first in every pair).
constexpr std::int32_t kAmplitudes = 1;
constexpr std::int32_t kUpperThresholds = 3;
constexpr std::int32_t kLowerThresholds = 5;
constexpr std::int32_t kReferenceImpedances = 7;
constexpr std::int32_t kFactors = 9;
constexpr std::int32_t kEnables = 12; // tone enable, analyser enable
constexpr std::int32_t kReadImpedances = 14;
constexpr std::int32_t kFrequencies = 16;
constexpr std::int32_t kResultWords = 20;
// Words of the block that belong to no channel.
constexpr std::int32_t kCalibrationStartWord = 86;
constexpr std::int32_t kCalibrationDoneWord = 87;

std::int32_t channel_word(unsigned channel, std::int32_t offset) {
    return kWordsPerChannel * static_cast<std::int32_t>(channel) + offset;
}

// Values from a caller, mapped value -> raw, beyond the scale's ends too (the
// calibration's own reference impedance lies above impedance_scale's); a
// value that becomes no 32-bit word is refused.
bool to_raw_pair(const linear_scale<unsigned, float> &scale, float first, float second,
                 std::vector<std::uint32_t> &words) {
    try {
        const auto back = inverted(scale);
        words = {apply(back, first), apply(back, second)};
        return true;
    } catch (const scale_range_error &error) {
        log_message(std::string("Pilot-tone value refused: ") + error.what());
        return false;
    }
}

// Frequencies in Hz to the amplifier's millihertz words.
bool frequency_words(unsigned first, unsigned second, std::vector<std::uint32_t> &words) {
    try {
        words = {apply(ptg2_frequency_raw_scale, first), apply(ptg2_frequency_raw_scale, second)};
        return true;
    } catch (const scale_range_error &error) {
        log_message(std::string("Pilot-tone frequency refused: ") + error.what());
        return false;
    }
}

} // namespace

std::uint32_t tesira_device::write_pilot_tone_words(std::int32_t first_word,
                                                    const std::vector<std::uint32_t> &words) {
    const std::int32_t last_word = first_word + static_cast<std::int32_t>(words.size()) - 1;
    return put_params({kPilotToneBlock, first_word, last_word}, words);
}

std::uint32_t tesira_device::set_ptg2_ref_impedances(unsigned channel, float t1_impedance,
                                                     float t2_impedance) {
    if (refuse_write())
        return status_failed;
    std::vector<std::uint32_t> words;
    if (channel >= kChannels || !to_raw_pair(impedance_scale, t1_impedance, t2_impedance, words))
        return status_failed;
    return write_pilot_tone_words(channel_word(channel, kReferenceImpedances), words);
}

std::uint32_t tesira_device::set_ptg2_factors(unsigned channel, float t1_factor, float t2_factor) {
    if (refuse_write())
        return status_failed;
    std::vector<std::uint32_t> words;
    if (channel >= kChannels || !to_raw_pair(amplitude_scale, t1_factor, t2_factor, words))
        return status_failed;
    return write_pilot_tone_words(channel_word(channel, kFactors), words);
}

std::uint32_t tesira_device::set_ptg2_signal(unsigned channel, unsigned t1_frequency,
                                             unsigned t2_frequency, float t1_amplitude,
                                             float t2_amplitude) {
    if (refuse_write())
        return status_failed;
    // Both pairs are checked before either is written: no half-set signal.
    std::vector<std::uint32_t> amplitudes;
    std::vector<std::uint32_t> frequencies;
    if (channel >= kChannels ||
        !to_raw_pair(factor_scale, t1_amplitude, t2_amplitude, amplitudes) ||
        !frequency_words(t1_frequency, t2_frequency, frequencies))
        return status_failed;
    const std::uint32_t code =
        write_pilot_tone_words(channel_word(channel, kAmplitudes), amplitudes);
    if (code != status_ok)
        return code;
    return write_pilot_tone_words(channel_word(channel, kFrequencies), frequencies);
}

std::uint32_t tesira_device::set_ptg2_signal_all(unsigned t1_frequency, unsigned t2_frequency,
                                                 float t1_amplitude, float t2_amplitude) {
    if (refuse_write())
        return status_failed;
    std::vector<std::uint32_t> amplitudes;
    std::vector<std::uint32_t> frequencies;
    if (!to_raw_pair(factor_scale, t1_amplitude, t2_amplitude, amplitudes) ||
        !frequency_words(t1_frequency, t2_frequency, frequencies))
        return status_failed;
    // The amplifier applies channel 0's signal words to every channel.
    const std::uint32_t code = write_pilot_tone_words(channel_word(0, kFrequencies), frequencies);
    if (code != status_ok)
        return code;
    return write_pilot_tone_words(channel_word(0, kAmplitudes), amplitudes);
}

std::uint32_t tesira_device::start_ptg2_calibration(ptg2_calibration_mask mask) {
    if (refuse_write())
        return status_failed;
    return write_pilot_tone_words(kCalibrationStartWord, {mask});
}

std::uint32_t tesira_device::is_ptg2_calibration_done(ptg2_calibration_mask mask, int &done) {
    std::vector<std::uint32_t> words;
    const std::uint32_t code =
        get_params({kPilotToneBlock, kCalibrationDoneWord, kCalibrationDoneWord}, words);
    if (code != status_ok)
        return code;
    done = (words[0] & mask) == mask ? 1 : 0;
    return status_ok;
}

std::uint32_t tesira_device::enable_ptg2(int, unsigned channel, unsigned enable) {
    if (refuse_write())
        return status_failed;
    if (channel >= kChannels)
        return status_failed;
    if (!params_valid)
        build_param_table();
    if (!params_valid)
        return status_unsupported;
    // With sequential calibration the analyser word names the channel (from 1).
    const std::uint32_t analyser =
        ptg2_sequential_support ? (enable != 0 ? channel + 1 : 0) : enable;
    return write_pilot_tone_words(channel_word(channel, kEnables), {enable, analyser});
}

std::uint32_t tesira_device::get_calibration_results(unsigned channel,
                                                     ptg2_calibration_result &result) {
    if (channel >= kChannels)
        return status_failed;
    std::vector<std::uint32_t> words;
    const std::int32_t first = channel_word(channel, 0);
    const std::uint32_t code =
        get_params({kPilotToneBlock, first, first + kResultWords - 1}, words);
    if (code != status_ok)
        return code;
    auto impedance = [&](std::int32_t offset) {
        return raw_to_value(impedance_scale, words[static_cast<size_t>(offset)]);
    };
    result.t1_lower_threshold = impedance(kLowerThresholds);
    result.t2_lower_threshold = impedance(kLowerThresholds + 1);
    result.t1_upper_threshold = impedance(kUpperThresholds);
    result.t2_upper_threshold = impedance(kUpperThresholds + 1);
    result.t1_ref_impedance = impedance(kReferenceImpedances);
    result.t2_ref_impedance = impedance(kReferenceImpedances + 1);
    result.t1_read_impedance = impedance(kReadImpedances);
    result.t2_read_impedance = impedance(kReadImpedances + 1);
    // The factors were read with the rest; leaving them out would have the
    // caller store zeros over the values just set.
    result.t1_factor = raw_to_value(amplitude_scale, words[kFactors]);
    result.t2_factor = raw_to_value(amplitude_scale, words[kFactors + 1]);
    return status_ok;
}

} // namespace orv::amp
