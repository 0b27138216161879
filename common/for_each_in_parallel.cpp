#include "common/for_each_in_parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// A thread still joinable when its object goes would end the process: every
// thread started is joined, however the calling thread leaves.
class joined_at_end {
public:
    explicit joined_at_end(std::vector<std::thread> &threads) : threads_(threads) {}
    ~joined_at_end() {
        for (std::thread &thread : threads_)
            if (thread.joinable())
                thread.join();
    }
    joined_at_end(const joined_at_end &) = delete;
    joined_at_end &operator=(const joined_at_end &) = delete;

private:
    std::vector<std::thread> &threads_;
};

} // namespace

void for_each_in_parallel(std::size_t count, std::size_t threads_at_most, thread_shortage &shortage,
                          const std::function<void(std::size_t)> &work) {
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++)
            work(i);
    };
    const std::size_t wanted = std::min(count, threads_at_most);
    std::vector<std::thread> threads;
    // Room for all of them first: no thread is started that could not be kept.
    threads.reserve(wanted);
    const joined_at_end join_all(threads);
    for (std::size_t w = 1; w < wanted; ++w) {
        std::thread thread = shortage.start(worker);
        if (!thread.joinable())
            break; // the threads there are take the rest
        threads.push_back(std::move(thread));
    }
    worker();
}
