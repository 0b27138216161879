#pragma once
// A task limit for tests (see thread_limit.cpp): linked into a test binary,
// pthread_create refuses with EAGAIN, as the kernel does at a task limit,
// while a thread_limit is in force and its threads are all alive. Preloaded
// into a backend (the library tovo_thread_limit), the limit comes from
// TOVO_THREAD_LIMIT: the most threads alive at once, the main thread aside.

namespace tovo_test {

// Threads started through pthread_create that are alive now.
long live_threads();
// Starts refused so far.
long refused_thread_starts();

// While it lives, at most `more` threads beyond those alive now can be
// started; none once `more` is 0.
class thread_limit {
public:
    explicit thread_limit(long more);
    ~thread_limit();
    thread_limit(const thread_limit &) = delete;
    thread_limit &operator=(const thread_limit &) = delete;
};

} // namespace tovo_test
