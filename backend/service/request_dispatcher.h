#pragma once
// Runs a request through the handler table on a processing thread.
#include "backend/model/generic_model.h"
#include "backend/model/model.h"
#include "backend/service/request_handler.h"

#include <cstddef>
#include <optional>
#include <string>

namespace orv {

class api;

// The largest value a request row keeps once its handler has ended: the body
// limit of every route but those that carry a configuration import. A larger
// value is such a project (or a body sent along with one); its handler has
// read it by then, and kept in `requests` it would stay in memory until a
// restart, whatever the request's method.
inline constexpr std::size_t largest_kept_request_value = 4u << 20;

// True when a value of the row is over largest_kept_request_value.
bool holds_oversized_value(const model &request);
// Empties every value of the row over largest_kept_request_value.
void drop_oversized_values(model &request);

// The request's `frame_id`, when present, must name a row of `frames`
// (else "fail", no handler runs). Then every entry whose method and status
// equal the request's (as they were before any handler ran) is called. A
// pair that no entry serves leaves the request unchanged.
void dispatch_request(const request_handler_table &table, model &request, api &service);

bool frame_exists(const generic_model &frames, int id);

// A row id as pages send it: decimal digits only, 1..2147483647. Anything
// else ("", "abc", "12x", "-1") names no row.
std::optional<int> parse_row_id(const std::string &text);
bool handler_key_matches(const request_handler_entry &entry, const std::string &method,
                         const std::string &status);

} // namespace orv
