/*
 * Counts the pages' subscriptions to whole rows and to single attributes of a row, all under one
 * mutex, and turns a write-back of a row into one events message. Subscribing and unsubscribing
 * only move counters, which never drop below zero. A key stays until forget() drops every key of
 * that type and id. build_notification reads the keys and writes one event for a row subscription
 * plus one for each changed attribute that has its own key, inside the client queue's events head
 * and tail.
 */
#include "backend/web/subscription_registry.h"

#include <algorithm>

#include <boost/container_hash/hash.hpp>

#include "backend/service/client_queue.h"
#include "backend/web/compact_json.h"
#include "common/logger.h"

namespace orv {
namespace {

std::string count_line(const char *verb, const std::string &type, std::int32_t id,
                       const std::string &attribute, std::int32_t count) {
    // The id is printed as unsigned, so an id of -1 is logged as 4294967295.
    return std::string(verb) + " AT: " + log_excerpt(type) +
           " id: " + std::to_string(static_cast<std::uint32_t>(id)) +
           " attr: " + log_excerpt(attribute) + " COUNT: " + std::to_string(count);
}

void append_member(std::string &out, std::string_view name, std::string_view value) {
    append_json_string(out, name);
    out += ':';
    append_json_string(out, value);
}

// Passwords never leave the backend, not even towards the page that posted them.
bool never_sent(std::string_view name) {
    return name == "password";
}

// Request rows travel whole: the page follows its job through them.
void append_all_attributes(std::string &out, const model &row, bool id_written) {
    for (const auto &[name, value] : row.attributes()) {
        // When the caller has already written the id member, it is skipped here so the object
        // never holds it twice.
        if ((name == "id" && id_written) || never_sent(name))
            continue;
        // A comma goes in only once a member follows the opening brace, so `out` must already end
        // in '{' or in a member.
        if (out.back() != '{')
            out += ',';
        append_member(out, name, value);
    }
}

} // namespace

std::size_t subscription_registry::key_hash::operator()(const row_key &key) const {
    std::size_t seed = 0;
    boost::hash_combine(seed, key.type);
    boost::hash_combine(seed, key.id);
    return seed;
}

std::size_t subscription_registry::key_hash::operator()(const attribute_key &key) const {
    std::size_t seed = 0;
    boost::hash_combine(seed, key.type);
    boost::hash_combine(seed, key.id);
    boost::hash_combine(seed, key.attribute);
    return seed;
}

void subscription_registry::subscribe(const std::string &type, std::int32_t id) {
    std::lock_guard lock(mutex_);
    ++row_counters_[{type, id}];
}

void subscription_registry::subscribe(const std::string &type, std::int32_t id,
                                      const std::string &attribute) {
    std::lock_guard lock(mutex_);
    // The counter is made at 0 when missing and then incremented, so a first subscribe logs COUNT:
    // 1.
    const std::int32_t count = ++attribute_counter_unlocked(type, id, attribute);
    log_message(count_line("SUBSCRIBED", type, id, attribute, count));
}

void subscription_registry::unsubscribe(const std::string &type, std::int32_t id) {
    std::lock_guard lock(mutex_);
    auto &count = row_counters_[{type, id}];
    // An unsubscribe with no subscribe before it leaves the key in place at 0, not at -1.
    count = std::max(count - 1, 0);
}

void subscription_registry::unsubscribe(const std::string &type, std::int32_t id,
                                        const std::string &attribute) {
    std::lock_guard lock(mutex_);
    auto &count = attribute_counter_unlocked(type, id, attribute);
    count = std::max(count - 1, 0);
    log_message(count_line("UNSUBSCRIBED", type, id, attribute, count));
}

std::int32_t &subscription_registry::attribute_counter_unlocked(const std::string &type,
                                                                std::int32_t id,
                                                                const std::string &attribute) {
    // `made` is true only for a new key, so the per-row entry counts distinct attribute keys, not
    // subscribe calls.
    const auto [counter, made] = attribute_counters_.try_emplace({type, id, attribute}, 0);
    if (made)
        ++attribute_keys_per_row_[{type, id}];
    return counter->second;
}

void subscription_registry::forget(const std::string &type, std::int32_t id) {
    std::lock_guard lock(mutex_);
    row_counters_.erase({type, id});
    const auto with_attributes = attribute_keys_per_row_.find({type, id});
    // A row that never had attribute keys skips the scan over every attribute key below.
    if (with_attributes == attribute_keys_per_row_.end())
        return;
    attribute_keys_per_row_.erase(with_attributes);
    std::erase_if(attribute_counters_, [&](const auto &entry) {
        return entry.first.type == type && entry.first.id == id;
    });
}

std::string
subscription_registry::build_notification(const std::string &type, const model &row,
                                          const std::vector<std::string> &changed) const {
    // The id is read before the lock. id_text falls back to the empty string when the row has no
    // "id" attribute.
    const std::int32_t id = row.id;
    std::lock_guard lock(mutex_);
    static const std::string empty;
    const std::string *id_text = row.find("id");
    if (!id_text)
        id_text = &empty;
    // Requests rows carry the whole row in each event, not just the changed values.
    const bool whole_row = type == "requests";

    std::string events;
    // Opens one event: a path of type, id and, if given, attr, then an open obj that the caller
    // closes with "}}".
    auto begin_event = [&](const std::string *attribute) {
        events += events.empty() ? "{\"path\":{" : ",{\"path\":{";
        append_member(events, "type", type);
        events += ',';
        append_member(events, "id", *id_text);
        if (attribute) {
            events += ',';
            append_member(events, "attr", *attribute);
        }
        events += "},\"obj\":{";
    };

    // For example, a change of "name" and "password" on frames row 7 yields obj
    // {"id":"7","name":…}, with the password left out.
    if (row_counters_.contains({type, id})) {
        begin_event(nullptr);
        append_member(events, "id", *id_text);
        if (whole_row) {
            append_all_attributes(events, row, true);
        } else {
            for (const auto &name : changed) {
                if (name == "id" || never_sent(name))
                    continue;
                const std::string *value = row.find(name);
                events += ',';
                // A changed attribute the row no longer has is sent as an empty string.
                append_member(events, name, value ? *value : empty);
            }
        }
        events += "}}";
    }
    // Events follow the order of `changed`, one for each attribute key found.
    for (const auto &name : changed) {
        if (never_sent(name) || !attribute_counters_.contains({type, id, name}))
            continue;
        begin_event(&name);
        if (whole_row) {
            append_all_attributes(events, row, false);
        } else {
            const std::string *value = row.find(name);
            append_member(events, name, value ? *value : empty);
            // An id attribute change already carries the id, so it is not written a second time.
            if (name != "id") {
                events += ',';
                append_member(events, "id", *id_text);
            }
        }
        events += "}}";
    }
    // The empty string tells the caller that no subscription applies.
    if (events.empty())
        return {};
    // The form a page's queue joins messages of that wait side by side.
    static_assert(client_queue::events_head.starts_with(events_message_prefix));
    std::string message(client_queue::events_head);
    message += events;
    message += client_queue::events_tail;
    return message;
}

} // namespace orv
