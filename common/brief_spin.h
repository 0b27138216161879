#pragma once
// Short waits for locks that are held only for a moment. Putting a thread to
// sleep and waking it again costs far more than such a wait, so a thread that
// finds the lock taken tries again for a few microseconds before it blocks.
#include <mutex>
#include <shared_mutex>

// One round of a busy wait: tells the processor the thread is spinning.
inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// About a few microseconds of tries before the lock blocks.
inline constexpr int brief_lock_tries = 200;

template <typename Mutex> std::unique_lock<Mutex> lock_spinning_briefly(Mutex &mutex) {
    for (int i = 0; i < brief_lock_tries; ++i) {
        if (mutex.try_lock())
            return std::unique_lock<Mutex>(mutex, std::adopt_lock);
        pause_briefly();
    }
    return std::unique_lock<Mutex>(mutex);
}

template <typename Mutex> std::shared_lock<Mutex> lock_shared_spinning_briefly(Mutex &mutex) {
    for (int i = 0; i < brief_lock_tries; ++i) {
        if (mutex.try_lock_shared())
            return std::shared_lock<Mutex>(mutex, std::adopt_lock);
        pause_briefly();
    }
    return std::shared_lock<Mutex>(mutex);
}
