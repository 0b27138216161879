#pragma once
// The texts on their way to one open page. Bounded: a page that stops
// reading must not make the backend hold every later text for it, so the
// queue closes itself when it would pass its bounds and the page is dropped.
//
// "sigupdate" only asks the page to read the tables again, and every row a
// monitoring pass writes sends it (a pass over 1,500 frames writes 7,500
// rows): one copy waiting in the queue says all that more copies would, so
// it is queued once, and it goes out at most once per look_again_interval,
// so that a page that keeps up is not asked to read the tables again for
// every row either. What follows it waits for it, in the order queued.
//
// "project_dirty" goes out at every change of the project, and a pass writes
// a change per row too: a page that keeps up hears one per change, and one
// that has fallen behind finds one waiting for all of them. Behind a
// "project_up_to_date" a new one takes the place of the one waiting, so the
// page's last word on the project is always the true one.
//
// The events of the rows a page subscribed to come one message per row
// written: once a page has fallen behind (join_backlog texts waiting), an
// events message queued right behind another that still waits is added to
// it, so a pass over every frame a page follows costs its queue bytes, not
// texts. A page that keeps up gets one message per row, as before.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace orv {

class client_queue {
public:
    static constexpr std::size_t max_texts = 1024;
    static constexpr std::size_t max_bytes = 16u << 20;
    static constexpr const char *look_again_text = "sigupdate";
    static constexpr const char *project_changed_text = "project_dirty";
    static constexpr const char *project_saved_text = "project_up_to_date";
    // A page's own reads of the tables take longer than this.
    static constexpr std::chrono::milliseconds look_again_interval{100};
    // An events message is events_head, events joined by ',', events_tail.
    static constexpr std::string_view events_head = "application/json{\"events\":[";
    static constexpr std::string_view events_tail = "]}\n";
    static constexpr std::size_t join_backlog = 64;

    // Queues `text` (look_again_text only when no copy of it waits yet;
    // project_changed_text last, in place of one that waits; an
    // events message added to one waiting last in a queue that holds
    // join_backlog texts or more).
    // False when the queue is closed, or when `text` would pass a bound: the
    // queue then closes (overflowed() turns true) and the texts it held are
    // dropped.
    bool push(const std::string &text);

    // Waits for a text (look_again_text no sooner than look_again_interval
    // after the last one). False once the queue is closed by quit() or by an
    // overflow; after quit_when_drained() the texts already queued are still
    // handed out first, at once.
    bool pop(std::string &out);

    void quit();
    void quit_when_drained();

    bool overflowed() const;
    std::size_t size() const;

private:
    void drop_waiting_project_change(); // under mutex_

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> texts_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    bool draining_ = false;
    bool overflowed_ = false;
    bool look_again_waiting_ = false;
    // A project_changed_text waits (one at most); none behind it is a
    // project_saved_text.
    bool project_change_waiting_ = false;
    bool project_change_last_ = false;
    std::chrono::steady_clock::time_point look_again_sent_{};
};

} // namespace orv
