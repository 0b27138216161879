#pragma once
// Who may talk to the web API, and how a request's text is read.
//
// The server listens on 127.0.0.1 only, but a web site open in the user's
// ordinary browser can still reach it: cross-site "simple" POSTs, websocket
// upgrades (browsers allow them across origins) and DNS rebinding. So a
// foreign Host is refused on every request, and a foreign Origin on every
// request that changes state and on websocket upgrades. A request without
// Host is accepted: the front end's start-up probe sends none.
#include <stdexcept>
#include <string>
#include <string_view>

struct mg_connection;
struct mg_request_info;

namespace orv {

// The empty text when the request may proceed, else why it is refused (403).
std::string access_refusal(const mg_connection *connection);

// True for a websocket upgrade request.
bool is_websocket_upgrade(const mg_connection *connection);

// True when the request's method begins with `method` ("POST", "PUT", ...).
bool request_method_is(const mg_request_info *info, std::string_view method);

// Raised when a body is larger than any the page sends (413).
struct body_too_large : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The largest request body the routes take. No page sends more (a sweep row,
// the largest, is under 8 KiB; a configuration import a few hundred KiB),
// and every body becomes rows that are kept in memory, saved and loaded
// again at each start, so a larger one is refused before it is stored.
inline constexpr std::size_t max_request_body = 4u << 20;

// The whole request body, read in 1024-byte pieces until the body ends; a
// read error ends it too. A body above max_request_body raises
// body_too_large: at once when its Content-Length says so, else as soon as
// more has arrived.
std::string read_request_body(mg_connection *connection);

} // namespace orv
