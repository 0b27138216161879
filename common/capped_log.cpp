/*
 * Caps log lines per time window: log() asks admit(), which under the mutex starts a new window
 * once the old one has passed, counts each line past the cap instead of writing it, and reports
 * that count on the next line written.
 */
#include "common/capped_log.h"

#include "common/logger.h"

capped_log::capped_log(std::size_t lines_per_window, clock::duration window)
    : lines_per_window_(lines_per_window), window_(window) {}

void capped_log::log(const std::string &line) {
    if (const auto admitted = admit(line, clock::now()))
        log_message(*admitted);
}

std::optional<std::string> capped_log::admit(const std::string &line, clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!window_start_ || now - *window_start_ >= window_) {
        window_start_ = now;
        written_ = 0;
    }
    if (written_ == lines_per_window_) {
        ++left_out_;
        return std::nullopt;
    }
    ++written_;
    std::string admitted = line;
    // With a cap of 2, lines three and four of a window are dropped, and the next window's first
    // line ends with "(2 more before it not logged)".
    if (left_out_ > 0)
        admitted += " (" + std::to_string(left_out_) + " more before it not logged)";
    left_out_ = 0;
    return admitted;
}
