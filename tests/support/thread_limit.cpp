// A task limit for tests. The kernel refuses a new thread (EAGAIN) once a
// process reaches its task limit (a service's TasksMax, a container's pids
// limit, RLIMIT_NPROC); tests run as root in CI, where RLIMIT_NPROC does not
// hold and a pids cgroup cannot always be had. This pthread_create refuses
// the same way once as many threads as the limit allows are alive: preloaded
// into a backend (LD_PRELOAD, limit from TOVO_THREAD_LIMIT) or linked into a
// test binary (limit set through tests/support/thread_limit.h).
//
// Only threads started through pthread_create count (not the main thread);
// one counts as alive until its start routine returns or it exits.
#include "tests/support/thread_limit.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace {

using create_function = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

constexpr long unlimited = -1;

std::atomic<long> live{0};
std::atomic<long> refused{0};
// unlimited, or the most threads alive at once; read from the environment
// at the first start when `limit_read` is still false.
std::atomic<long> limit{unlimited};
std::atomic<bool> limit_read{false};

long current_limit() {
    if (!limit_read.exchange(true)) {
        if (const char *text = std::getenv("TOVO_THREAD_LIMIT")) {
            char *end = nullptr;
            const long value = std::strtol(text, &end, 10);
            if (end != text && value >= 0)
                limit = value;
        }
    }
    return limit.load();
}

struct start_routine {
    void *(*routine)(void *);
    void *argument;
};

// Counts the thread out however it ends: a return, pthread_exit or a
// cancellation (both unwind the stack, which runs this destructor).
struct counted_out {
    ~counted_out() { --live; }
};

void *run_counted(void *data) {
    const start_routine start = *static_cast<start_routine *>(data);
    delete static_cast<start_routine *>(data);
    counted_out guard;
    return start.routine(start.argument);
}

create_function real_create() {
    static const auto real =
        reinterpret_cast<create_function>(::dlsym(RTLD_NEXT, "pthread_create"));
    return real;
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                              void *(*routine)(void *), void *argument) {
    const create_function create = real_create();
    if (!create)
        return EAGAIN;
    const long most = current_limit();
    // Counted in before the start, so that starts side by side cannot pass
    // the limit together.
    if (++live > most && most != unlimited) {
        --live;
        ++refused;
        return EAGAIN;
    }
    auto *start = new (std::nothrow) start_routine{routine, argument};
    if (!start) {
        --live;
        return EAGAIN;
    }
    const int result = create(thread, attributes, run_counted, start);
    if (result != 0) {
        delete start;
        --live;
    }
    return result;
}

namespace tovo_test {

long live_threads() {
    return live.load();
}

long refused_thread_starts() {
    return refused.load();
}

thread_limit::thread_limit(long more) {
    current_limit(); // what the environment set is replaced, not read later
    limit = live.load() + more;
}

thread_limit::~thread_limit() {
    limit = unlimited;
}

} // namespace tovo_test
