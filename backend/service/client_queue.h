#pragma once
// The texts on their way to one open page. Bounded: a page that stops
// reading must not make the backend hold every later text for it, so the
// queue closes itself when it would pass its bounds and the page is dropped.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace orv {

class client_queue {
public:
    static constexpr std::size_t max_texts = 1024;
    static constexpr std::size_t max_bytes = 16u << 20;

    // Queues `text`. False when the queue is closed, or when `text` would
    // pass a bound: the queue then closes (overflowed() turns true) and the
    // texts it held are dropped.
    bool push(const std::string &text);

    // Waits for a text. False once the queue is closed by quit() or by an
    // overflow; after quit_when_drained() the texts already queued are still
    // handed out first.
    bool pop(std::string &out);

    void quit();
    void quit_when_drained();

    bool overflowed() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> texts_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    bool draining_ = false;
    bool overflowed_ = false;
};

} // namespace orv
