#pragma once
// Waiting in tests for something that happens on another thread or in
// another process: polls until it holds, with a bound generous enough for a
// loaded machine, so no test rests on a fixed sleep.
#include <chrono>
#include <thread>

namespace tovo_test {

// How many times slower a sanitizer build runs the backend (every allocation
// and system call checked): a bound on how soon something shows that is
// itself the behaviour asked for is held as it is by the normal build, and
// with this factor as margin by a sanitizer build, whose check is that the
// same paths are sound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int sanitizer_slowdown = 2;
#else
inline constexpr int sanitizer_slowdown = 1;
#endif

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
