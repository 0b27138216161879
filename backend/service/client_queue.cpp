/*
 * Keeps one page's outgoing texts in order under one mutex, with one condition variable waking the
 * reader. push folds repeated texts together: a second look_again_text is dropped, a new
 * project_changed_text replaces the one waiting, and under a backlog an events message joins the
 * one before it. pop hands texts out in order but holds a look_again_text at the front until its
 * interval has passed, which also holds everything behind it. An overflow clears and closes the
 * queue for good.
 */
#include "backend/service/client_queue.h"

#include <algorithm>

namespace orv {

namespace {

bool is_events_message(std::string_view text) {
    // At least one event between head and tail.
    return text.size() > client_queue::events_head.size() + client_queue::events_tail.size() &&
           text.starts_with(client_queue::events_head) && text.ends_with(client_queue::events_tail);
}

} // namespace

bool client_queue::push(const std::string &text) {
    std::lock_guard lock(mutex_);
    if (closed_ || draining_)
        return false;
    const bool look_again = text == look_again_text;
    if (look_again && look_again_waiting_)
        return true;
    const bool project_changed = text == project_changed_text;
    // A change that waits with no project_saved_text behind it already says the project changed,
    // so the new copy is dropped but still reported as queued.
    if (project_changed && project_change_last_)
        return true;
    if (project_changed)
        drop_waiting_project_change();
    // The join only happens once 64 texts are waiting and both the last one and this one are
    // events messages; otherwise the text is queued as a text of its own.
    const bool joins_last = texts_.size() >= join_backlog && is_events_message(text) &&
                            is_events_message(texts_.back());
    // A joined text adds no entry. The byte test still counts the whole new text, head included.
    if (texts_.size() + (joins_last ? 0 : 1) > max_texts || bytes_ + text.size() > max_bytes) {
        overflowed_ = true;
        closed_ = true;
        texts_.clear();
        bytes_ = 0;
        // With texts_ emptied, the flags that describe its contents are reset with it; closed_
        // makes every later push and pop return false.
        look_again_waiting_ = false;
        project_change_waiting_ = project_change_last_ = false;
        ready_.notify_all();
        return false;
    }
    if (joins_last) {
        std::string &last = texts_.back();
        const std::size_t before = last.size();
        // Example: last "H{a}T" and text "H{b}T" (H the head, T the tail). Dropping T, adding ','
        // and appending the text after its head gives "H{a},{b}T".
        last.resize(last.size() - events_tail.size());
        last += ',';
        last.append(text, events_head.size());
        // bytes_ grows by the real change in length, which is the new text's size less the head
        // plus one for the comma, so it stays the sum of the queued sizes.
        bytes_ += last.size() - before;
        return true;
    }
    texts_.push_back(text);
    bytes_ += text.size();
    look_again_waiting_ = look_again_waiting_ || look_again;
    if (project_changed)
        project_change_waiting_ = project_change_last_ = true;
    else if (text == project_saved_text)
        project_change_last_ = false;
    ready_.notify_one();
    return true;
}

bool client_queue::pop(std::string &out) {
    using clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return closed_ || draining_ || !texts_.empty(); });
        // A closed queue returns false even with texts left; a draining one returns false only
        // once it is empty.
        if (closed_ || texts_.empty())
            return false;
        if (texts_.front() != look_again_text || draining_)
            break;
        // Example: if the last copy went out at t and this one is reached at t+30 ms, pop waits 70
        // ms more, unless the queue closes or starts draining first.
        const clock::time_point due = look_again_sent_ + look_again_interval;
        if (clock::now() >= due)
            break;
        // Copies pushed meanwhile join the one waiting here.
        ready_.wait_until(lock, due, [this] { return closed_ || draining_; });
    }
    out = std::move(texts_.front());
    texts_.pop_front();
    bytes_ -= out.size();
    if (out == project_changed_text) // the only one
        project_change_waiting_ = project_change_last_ = false;
    if (out == look_again_text) {
        look_again_waiting_ = false;
        // The interval is counted from the hand-out, not from the push.
        look_again_sent_ = clock::now();
    }
    return true;
}

// The one project_changed_text waiting (behind it, a project_saved_text)
// gives way to the one being queued.
void client_queue::drop_waiting_project_change() {
    if (!project_change_waiting_)
        return;
    // The flag is cleared even when no matching text is found, so a stale flag cannot outlive its
    // text.
    project_change_waiting_ = false;
    const auto waiting = std::find(texts_.begin(), texts_.end(), project_changed_text);
    if (waiting == texts_.end())
        return;
    bytes_ -= waiting->size();
    texts_.erase(waiting);
}

void client_queue::quit() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
}

void client_queue::quit_when_drained() {
    std::lock_guard lock(mutex_);
    draining_ = true;
    ready_.notify_all();
}

bool client_queue::overflowed() const {
    std::lock_guard lock(mutex_);
    return overflowed_;
}

std::size_t client_queue::size() const {
    std::lock_guard lock(mutex_);
    return texts_.size();
}

} // namespace orv
