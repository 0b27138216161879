#pragma once
// Busy waits bounded by time. A thread that expects what it waits for within
// a few microseconds (the next item of a steady stream) can look for it
// instead of going to sleep: putting a thread to sleep and waking it again
// costs a system call on each side and a scheduling round, far more than
// such a wait. Every wait here ends after a fixed time, whatever the
// processor, and the caller then blocks the ordinary way.
//
// Locks are never taken by spinning on try_lock: the service benchmark on
// this machine showed no gain from it for std::mutex, and boost::shared_mutex
// takes its internal mutex on every try, so spinning on it slows the very
// holder it waits for.
#include <chrono>

// One round of a busy wait: tells the processor the thread is spinning.
inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Calls `ready()` until it answers true (then true) or until `limit` has
// passed (then false). The clock is read every few rounds: a pause costs
// tens of nanoseconds, a clock reading about as much.
template <typename Ready> bool spin_until(Ready &&ready, std::chrono::nanoseconds limit) {
    constexpr int rounds_per_clock_reading = 8;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < rounds_per_clock_reading; ++i) {
            if (ready())
                return true;
            pause_briefly();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}
