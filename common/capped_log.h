#pragma once
// Log lines that outside clients can cause over and over (a refused request
// they repeat in a loop): at most a few in each window of time, so no client
// fills the log, and each left out is still counted.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

class capped_log {
public:
    using clock = std::chrono::steady_clock;

    capped_log(std::size_t lines_per_window, clock::duration window);

    // Logs `line` (log_message) unless the window's lines are spent.
    void log(const std::string &line);
    // What log() writes for `line` at `now`: the line itself, followed by how
    // many lines the windows before left out when some were; nothing while
    // the current window's lines are spent (that one is counted).
    std::optional<std::string> admit(const std::string &line, clock::time_point now);

private:
    const std::size_t lines_per_window_;
    const clock::duration window_;
    std::mutex mutex_;
    std::optional<clock::time_point> window_start_;
    std::size_t written_ = 0;  // in the current window
    std::size_t left_out_ = 0; // since the last line written
};
