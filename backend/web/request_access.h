#pragma once
// Who may talk to the web API, and how a request's text is read.
//
// The server listens on 127.0.0.1 only, but a web site open in the user's
// ordinary browser can still reach it: cross-site "simple" POSTs, websocket
// upgrades (browsers allow them across origins) and DNS rebinding. So a
// foreign Host is refused on every request, and a foreign Origin on every
// request that changes state and on websocket upgrades. A request without
// Host is accepted: the front end's start-up probe sends none.
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

struct mg_connection;
struct mg_request_info;

namespace orv {

class body_watch;

// The empty text when the request may proceed, else why it is refused (403).
std::string access_refusal(const mg_connection *connection);

// The empty text when the request's target is a path of this server: a
// path, or an absolute URL that names this server (http, Host as allowed
// above); else why it is not served (400).
std::string target_refusal(const mg_request_info *info);

// True when civetweb read a request whose target names no path of this
// server ("*", or an absolute URL of another server or port): civetweb then
// calls no route and answers nothing, so the connection's close answers it.
bool unanswered_target(const mg_request_info *info);

// A request target as every log line shows it: the user information of any
// URL in it hidden (a password may sit in the path, the query, or an
// absolute target, percent-encoded or not), bounded, control characters
// escaped.
std::string logged_target(std::string_view target);

// Logs a refused request target.
void log_refused_target(const mg_request_info *info);

// True for a websocket upgrade request.
bool is_websocket_upgrade(const mg_connection *connection);

// True when the request's method begins with `method` ("POST", "PUT", ...).
bool request_method_is(const mg_request_info *info, std::string_view method);

// Raised when a body is larger than its route takes (413).
struct body_too_large : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Raised when a body over max_request_body arrives while another is being
// read (503).
struct body_busy : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Raised when a body falls behind the pace every body must keep
// (body_pace.h), or stops coming before it is whole (408).
struct body_too_slow : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Raised when a body ends before the length it announced (400).
struct body_cut_short : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The largest request body most routes take. No page sends more to them (a
// sweep row, the largest, is under 8 KiB), and every body becomes rows that
// are kept in memory, saved and loaded again at each start, so a larger one
// is refused before it is stored.
inline constexpr std::size_t max_request_body = 4u << 20;

// The largest body of the routes that carry a configuration import (a
// `requests` row and the job routes): the import holds the whole project, at
// about 10 KB an amplifier, so this takes a project of thousands of them.
inline constexpr std::size_t max_import_body = 64u << 20;

// The empty text when the request tells its body's length in one way at
// most, else why not (400): differing or malformed Content-Length values,
// Transfer-Encoding beside a Content-Length, or any Transfer-Encoding but one
// "chunked" (RFC 9112, 6.3). civetweb believes the first Content-Length, or
// the chunks over the length, where another reader may believe the other:
// such a body is never read, let alone stored.
std::string body_length_refusal(const mg_request_info *info);

// True when the request carries a body: a Content-Length above 0, or a
// chunked one. A request with neither has none (civetweb would wait for the
// connection's end).
bool announces_body(const mg_connection *connection);

// The whole request body; "" when `watch` is null (the request announced
// none). A body above `limit` raises body_too_large: at once when its
// Content-Length says so, else as soon as more has arrived. A body above
// max_request_body is read only while `large_body` (a lock on the one gate
// for such bodies, which the caller keeps until it has answered) can be
// taken; else body_busy. Each such body is parsed and stored several times
// over, so one at a time keeps the memory they take bounded. A body is
// handed over only once it has arrived whole: one that falls behind its pace
// (`watch`) or stops coming raises body_too_slow, one that ends early
// body_cut_short.
std::string read_request_body(mg_connection *connection, std::size_t limit,
                              std::unique_lock<std::mutex> &large_body, body_watch *watch);

// The most of a body thrown away once its request has been answered: as much
// as the largest body a route takes, which a page sends within a fraction of
// a second.
inline constexpr std::size_t rest_of_body_bytes = max_import_body;

// Reads and drops what is left of the body once the request has been
// answered, at its pace, for rest_of_body_time and rest_of_body_bytes at
// most, then shuts the connection's reading side: civetweb would otherwise
// wait for all of it, without a pace or an end, before it lets the
// connection go.
void discard_rest_of_body(mg_connection *connection, body_watch &watch);

} // namespace orv
