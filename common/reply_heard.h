#pragma once
// Whether a request that waits on a device still hears from it. The code that
// runs requests on a thread (a lane of the monitoring) gives the thread a
// clock for each request; the exchanges set it to now at every reply they
// hear. A request whose clock has not moved for a while waits out a device
// that has gone silent (or for the device, which another request holds);
// one that keeps hearing replies is merely slow, however long it runs: a
// loaded machine, whose threads wait for a core, stretches every pass.
#include <atomic>
#include <chrono>

namespace orv {

// When the request last heard a reply (or began), in steady_clock ticks.
using reply_clock = std::atomic<std::chrono::steady_clock::rep>;

// Sets the thread's clock to now, when it has one (never blocks).
void reply_heard();

// Gives the calling thread `clock` for as long as the scope lasts, set to now
// at its start; the clock before comes back at its end.
class reply_clock_scope {
public:
    explicit reply_clock_scope(reply_clock &clock);
    ~reply_clock_scope();
    reply_clock_scope(const reply_clock_scope &) = delete;
    reply_clock_scope &operator=(const reply_clock_scope &) = delete;

private:
    reply_clock *before_;
};

} // namespace orv
