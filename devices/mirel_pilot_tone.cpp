// The Mirel device's pilot-tone operations: the "Dev.Vigiltone" commands
// that set up, calibrate and switch each channel's two pilot tones.
#include <stdexcept>

#include "catalogue/format_command.h"
#include "common/logger.h"
#include "devices/mirel_calibration_mask.h"
#include "devices/mirel_device.h"

namespace orv::amp {

// Both impedances go out with two decimals (8.5 becomes "8.50"). The zero-based channel goes out
// as channel + 1, so channel 0 is sent as 1. When refuse_write holds, nothing is sent and
// status_failed is returned; otherwise the result is hbx_send's code.
std::uint32_t mirel_device::set_ptg2_ref_impedances(unsigned channel, float t1_impedance,
                                                    float t2_impedance) {
    if (refuse_write())
        return status_failed;
    return hbx_send(format_command("Dev.Vigiltone.RefImp=%u %.2f %.2f", channel + 1,
                                   static_cast<double>(t1_impedance),
                                   static_cast<double>(t2_impedance)));
}

// Factors are printed with three decimals, so 1.25 is sent as "1.250". Channel numbering and the
// refusal check work as for the reference impedances.
std::uint32_t mirel_device::set_ptg2_factors(unsigned channel, float t1_factor, float t2_factor) {
    if (refuse_write())
        return status_failed;
    return hbx_send(format_command("Dev.Vigiltone.Factor=%u %.3f %.3f", channel + 1,
                                   static_cast<double>(t1_factor), static_cast<double>(t2_factor)));
}

namespace {

// Takes the one-based number the device expects. Both signal setters build their text here, so a
// single channel and all channels receive identical commands.
std::string signal_command(unsigned channel_number, unsigned t1_frequency, unsigned t2_frequency,
                           float t1_amplitude, float t2_amplitude) {
    // Frequencies are whole hertz, printed unsigned.
    return format_command("Dev.Vigiltone.Signal=%u %u %u %.3f %.3f", channel_number, t1_frequency,
                          t2_frequency, static_cast<double>(t1_amplitude),
                          static_cast<double>(t2_amplitude));
}

} // namespace

std::uint32_t mirel_device::set_ptg2_signal(unsigned channel, unsigned t1_frequency,
                                            unsigned t2_frequency, float t1_amplitude,
                                            float t2_amplitude) {
    if (refuse_write())
        return status_failed;
    return hbx_send(
        signal_command(channel + 1, t1_frequency, t2_frequency, t1_amplitude, t2_amplitude));
}

// refuse_write is checked once, before any channel is sent. The same two tones then go to channels
// 1 to 4, one command each.
std::uint32_t mirel_device::set_ptg2_signal_all(unsigned t1_frequency, unsigned t2_frequency,
                                                float t1_amplitude, float t2_amplitude) {
    if (refuse_write())
        return status_failed;
    for (unsigned channel_number = 1; channel_number <= 4; ++channel_number) {
        const std::uint32_t code = hbx_send(
            signal_command(channel_number, t1_frequency, t2_frequency, t1_amplitude, t2_amplitude));
        // Stops at the first failing channel and returns its code. Channels sent before it keep
        // the new signal, and the later ones are never sent.
        if (code != status_ok)
            return code;
    }
    return status_ok;
}

// The mask reaches the device as the text bitmask_to_string makes of it.
std::uint32_t mirel_device::start_ptg2_calibration(ptg2_calibration_mask mask) {
    if (refuse_write())
        return status_failed;
    return hbx_send(format_command("Dev.Vigiltone.CalibStart=%s",
                                   bitmask_to_string(static_cast<int>(mask)).c_str()));
}

// done is written only on success, and it holds the bits of mask that the reply also reports. For
// example, mask 2 with a reported 3 gives done 2, while a reported 1 gives done 0.
std::uint32_t mirel_device::is_ptg2_calibration_done(ptg2_calibration_mask mask, int &done) {
    std::string reply;
    const std::uint32_t code = hbx_param("Dev.Vigiltone.CalibDone?", reply);
    if (code != status_ok)
        return code;
    log_message("Calibration status: " + log_excerpt(reply));
    // The calibration procedure only ever asks about one channel at a time.
    if (!is_single_channel_mask(static_cast<int>(mask))) {
        log_message("is_ptg2_calibration_done: mask " + std::to_string(mask) +
                    " names no single channel");
        return status_failed;
    }
    int reported = 0;
    try {
        // A reply that string_to_bitmask rejects with std::invalid_argument ends in status_failed,
        // and done is left as it was.
        reported = string_to_bitmask(reply);
    } catch (const std::invalid_argument &) {
        log_message("Calibration status does not hold four numbers");
        return status_failed;
    }
    done = static_cast<int>(mask & static_cast<ptg2_calibration_mask>(reported));
    return status_ok;
}

// The unnamed int parameter is ignored. enable is sent as the number given.
std::uint32_t mirel_device::enable_ptg2(int, unsigned channel, unsigned enable) {
    if (refuse_write())
        return status_failed;
    return hbx_send(format_command("Dev.Vigiltone.Enable=%u %u", channel + 1, enable));
}

// Runs the four queries in order and returns the first failing code. Fields filled by earlier
// steps stay set after such a failure.
std::uint32_t mirel_device::get_calibration_results(unsigned channel,
                                                    ptg2_calibration_result &result) {
    const unsigned number = channel + 1;
    // Each query answers a fixed number of values, of which these are used.
    struct step {
        const char *command;
        size_t values;
        // Pointers into result. When there are fewer of them than values, only the leading values
        // are stored, so Readings fills two of its four.
        std::vector<float *> into;
    };
    const step steps[] = {
        {"Dev.Vigiltone.Threshold?%u",
         4,
         {&result.t1_lower_threshold, &result.t2_lower_threshold, &result.t1_upper_threshold,
          &result.t2_upper_threshold}},
        {"Dev.Vigiltone.RefImp?%u", 2, {&result.t1_ref_impedance, &result.t2_ref_impedance}},
        {"Dev.Vigiltone.Readings?%u", 4, {&result.t1_read_impedance, &result.t2_read_impedance}},
        {"Dev.Vigiltone.Factor?%u", 2, {&result.t1_factor, &result.t2_factor}},
    };
    for (const step &s : steps) {
        std::vector<float> values;
        const std::uint32_t code = query_floats(format_command(s.command, number), values);
        if (code != status_ok)
            return code;
        // A reply with the wrong count fails the step. Passing it guarantees values[i] exists for
        // every pointer in into.
        if (values.size() != s.values)
            return status_failed;
        for (size_t i = 0; i < s.into.size(); ++i)
            *s.into[i] = values[i];
    }
    return status_ok;
}

} // namespace orv::amp
