#pragma once
// Holds device makes until opened, as an amplifier or server that does not
// answer holds them: a test sees what happens while a rebuild waits.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovo_test {

class device_gate {
public:
    // Called by a make: waits until the gate is open.
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // True once a make waits at the gate (bounded by `limit`).
    bool wait_for_a_make(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return waiting_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

} // namespace tovo_test
