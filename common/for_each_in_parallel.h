#pragma once
// Work of many independent items side by side (the devices of a rebuild,
// each of which may wait out an amplifier's time-out).
#include "common/thread_shortage.h"

#include <cstddef>
#include <functional>

// Runs work(0) to work(count - 1), each once, on the calling thread and on
// up to `threads_at_most - 1` threads of its own, and returns once every
// item has run. Threads the system will not give (`shortage` logs it) leave
// their items to those that started: the calling thread at least. `work`
// must not throw.
void for_each_in_parallel(std::size_t count, std::size_t threads_at_most, thread_shortage &shortage,
                          const std::function<void(std::size_t)> &work);
