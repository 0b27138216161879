#pragma once
// Which rows and attributes the pages have asked to hear about, and the
// events message built for a write-back of such a row.
//
// A key, once made, stays and only its presence matters for events; the
// count exists for the log lines of the attribute forms (a page may subscribe
// twice and unsubscribe once). The keys of a request go when its id is
// handed to a new request.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/model/model.h"

namespace orv {

class subscription_registry {
public:
    void subscribe(const std::string &type, std::int32_t id);
    void subscribe(const std::string &type, std::int32_t id, const std::string &attribute);
    void unsubscribe(const std::string &type, std::int32_t id);
    void unsubscribe(const std::string &type, std::int32_t id, const std::string &attribute);
    // Every key of the row: its id now names another row.
    void forget(const std::string &type, std::int32_t id);

    // The events message for a change of `row` (type = table name; the row
    // carries its `id` attribute), or "" when no subscription applies.
    // `changed` names the changed attributes in order.
    std::string build_notification(const std::string &type, const model &row,
                                   const std::vector<std::string> &changed) const;

private:
    struct row_key {
        std::string type;
        std::int32_t id;
        bool operator==(const row_key &) const = default;
    };
    struct attribute_key {
        std::string type;
        std::int32_t id;
        std::string attribute;
        bool operator==(const attribute_key &) const = default;
    };
    struct key_hash {
        std::size_t operator()(const row_key &key) const;
        std::size_t operator()(const attribute_key &key) const;
    };

    // The counter of an attribute key, made at 0 when missing. Caller holds mutex_.
    std::int32_t &attribute_counter_unlocked(const std::string &type, std::int32_t id,
                                             const std::string &attribute);

    std::unordered_map<row_key, std::int32_t, key_hash> row_counters_;
    std::unordered_map<attribute_key, std::int32_t, key_hash> attribute_counters_;
    // The rows with attribute keys, so that forget() looks through those
    // only for a row that has some.
    std::unordered_map<row_key, std::int32_t, key_hash> attribute_keys_per_row_;
    mutable std::mutex mutex_;
};

// "application/json" immediately followed by the compact JSON of
// {"events":[...]} and a line feed.
inline constexpr std::string_view events_message_prefix = "application/json";

} // namespace orv
