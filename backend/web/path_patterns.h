#pragma once
// Matching of request paths against the route patterns.
//
// The routes are described with small regular expressions ("/frames/(\d+)",
// "/(model )?([A-Za-z_]+)(/.*)*"), but request text never meets a
// backtracking engine here: libstdc++'s std::regex takes exponential time on
// some paths and recurses once per character on long ones. These matchers
// accept exactly the same languages for the patterns the routes use.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv {

// Raised when a path holds an id that does not fit the row id range; the
// route answers 400 with the message.
struct bad_request : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when `path` begins with `prefix` (a path shorter than the prefix is
// never a match: /api/job/register is not /api/job/register/).
bool path_has_prefix(std::string_view path, std::string_view prefix);

// Searches `pattern` anywhere in `path`. The pattern is literal text in which
// `\d+` stands for a run of digits and `(\d+)` for the captured run (at most
// one). On a match stores the captured digits as a decimal int and answers
// true; otherwise stores 0 and answers false. Digits that do not fit an int
// raise bad_request.
bool regex_capture_int(std::string_view path, std::string_view pattern, int &out);

// The whole-path test of the by-name table route, "/(model )?([A-Za-z_]+)(/.*)*":
// the table name (group 2) when the whole path matches, else nothing.
std::optional<std::string> table_name_of_path(std::string_view path);

} // namespace orv
