#include "devices/stage_wait.h"

#include <thread>
#include <vector>

#include "common/logger.h"

namespace orv::amp {
namespace {

// Waits `interval`, then polls `poll` (which answers a code and whether it
// is done), again and again until done, a failure, or the deadline. The
// amplifier has only just been told to start: the first poll waits too.
template <class Poll>
std::uint32_t poll_until(Poll &&poll, std::chrono::milliseconds interval,
                         std::chrono::milliseconds limit, const stage_sleep &sleep,
                         const char *what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Counted as well as timed: a sleeper of a test takes no time.
    std::chrono::milliseconds waited{0};
    for (;;) {
        if (waited + interval > limit || std::chrono::steady_clock::now() + interval > deadline) {
            log_message(std::string(what) + " did not finish within " +
                        std::to_string(limit.count()) + " ms");
            return status_no_reply;
        }
        if (sleep)
            sleep(interval);
        else
            std::this_thread::sleep_for(interval);
        waited += interval;
        bool done = false;
        const std::uint32_t code = poll(done);
        if (code != status_ok || done)
            return code;
    }
}

} // namespace

std::uint32_t wait_for_stage_end(device &amplifier, std::chrono::milliseconds interval,
                                 std::chrono::milliseconds limit, const stage_sleep &sleep) {
    return poll_until(
        [&](bool &done) {
            std::vector<std::uint32_t> words;
            const std::uint32_t code = amplifier.get_params(stage_result_block, words);
            if (!block_transfer_done(code))
                return code;
            if (words.size() != stage_result_block.word_count()) {
                log_message("Measurement stage result: " + std::to_string(words.size()) +
                            " words read, 1 expected");
                return status_failed;
            }
            done = words[0] != 0;
            return status_ok;
        },
        interval, limit, sleep, "Measurement stage");
}

std::uint32_t wait_for_ptg2_calibration(device &amplifier, ptg2_calibration_mask mask, int &done,
                                        std::chrono::milliseconds interval,
                                        std::chrono::milliseconds limit) {
    return poll_until(
        [&](bool &finished) {
            const std::uint32_t code = amplifier.is_ptg2_calibration_done(mask, done);
            finished = code == status_ok && done != 0;
            return code;
        },
        interval, limit, stage_sleep(), "Pilot-tone calibration");
}

} // namespace orv::amp
