#pragma once
// Waiting in tests for something that happens on another thread or in
// another process: polls until it holds, with a bound generous enough for a
// loaded machine, so no test rests on a fixed sleep.
#include <chrono>
#include <thread>

namespace tovo_test {

// Polls `condition` until it holds or `timeout` passes; answers whether it
// held (looked at once more at the deadline).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

} // namespace tovo_test
