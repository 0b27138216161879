/*
 * Checks and routes one request row. A `frame_id`, when present, must parse as a row id and name
 * an existing frame, or the row is marked "fail" and no handler runs. Otherwise each table entry
 * whose method and status match the row runs, in table order. The size helpers find and empty
 * values too large to keep once the handler is done.
 */
#include "backend/service/request_dispatcher.h"

#include "backend/service/api.h"
#include "common/logger.h"

#include <charconv>
#include <climits>
#include <optional>
#include <utility>

namespace orv {

std::optional<int> parse_row_id(const std::string &text) {
    // from_chars accepts a leading minus, so the first character is checked here and "-1" is
    // refused before parsing.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used and the value must be 1..INT_MAX. So "12x" stops early and "0"
    // is below range; parsing into long long lets "2147483648" fail the range check.
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

bool frame_exists(const generic_model &frames, int id) {
    return frames.contains(id);
}

bool holds_oversized_value(const model &request) {
    for (const auto &[name, text] : request.attributes())
        if (text.size() > largest_kept_request_value)
            return true;
    return false;
}

void drop_oversized_values(model &request) {
    for (const auto &[name, text] : request.attributes())
        if (text.size() > largest_kept_request_value)
            request.set(name, "");
}

bool handler_key_matches(const request_handler_entry &entry, const std::string &method,
                         const std::string &status) {
    return entry.method == method && entry.status == status;
}

void dispatch_request(const request_handler_table &table, model &request, api &service) {
    // A row without a method is left unchanged.
    if (!request.has("method"))
        return;
    if (const std::string *frame_id = std::as_const(request).find("frame_id")) {
        const std::optional<int> id = parse_row_id(*frame_id);
        if (!id || !frame_exists(service.get_generic_model("frames"), *id)) {
            request.set("status", "fail");
            return;
        }
    }
    // Copied first: a handler that turns its request into another kind (a
    // refresh that becomes a sync) is matched anew only when it comes back
    // through the request queue.
    const std::string method = request.get_string("method");
    const std::string status = request.get_string_or("status", "");
    for (const auto &entry : table)
        if (handler_key_matches(entry, method, status))
            entry.handler(request, service);
}

} // namespace orv
