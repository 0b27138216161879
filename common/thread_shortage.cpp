/*
 * Logs thread-start failures once per shortage. refused counts every refusal but logs only the
 * first since the last recovery; ended logs the recovery with that count and resets it. The mutex
 * keeps the count and the order of log lines consistent.
 */
#include "common/thread_shortage.h"

#include "common/logger.h"

thread_shortage::thread_shortage(std::string threads_for, std::string meanwhile)
    : threads_for_(std::move(threads_for)), meanwhile_(std::move(meanwhile)) {}

void thread_shortage::refused(const std::system_error &e) {
    std::lock_guard lock(mutex_);
    ++refusals_;
    // exchange returns the previous flag; true means this shortage was already reported.
    if (short_.exchange(true))
        return;
    log_message(threads_for_ + ": no thread could be started (" + e.what() + "); " + meanwhile_);
}

void thread_shortage::ended() {
    std::lock_guard lock(mutex_);
    // ended without an earlier refusal logs nothing.
    if (!short_.exchange(false))
        return;
    log_message(threads_for_ + ": threads start again (" + std::to_string(refusals_) +
                " refused meanwhile)");
    refusals_ = 0;
}
