/*
 * Keeps a per-thread pointer to the current request's clock. reply_clock_scope installs the
 * pointer and restores the previous one, so scopes nest, and reply_heard stamps the clock with
 * steady_clock's now.
 */
#include "common/reply_heard.h"

namespace orv {
namespace {

// Null outside any scope, which makes reply_heard do nothing.
thread_local reply_clock *current = nullptr;

void set_now(reply_clock &clock) {
    clock.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                std::memory_order_relaxed);
}

} // namespace

void reply_heard() {
    if (current)
        set_now(*current);
}

reply_clock_scope::reply_clock_scope(reply_clock &clock) : before_(current) {
    set_now(clock);
    current = &clock;
}

reply_clock_scope::~reply_clock_scope() {
    current = before_;
}

} // namespace orv
