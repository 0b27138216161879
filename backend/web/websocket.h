#pragma once
// The one-way channel from the backend to each open page: a websocket per
// page. civetweb's worker reads the page (and so notices at once when it
// goes); a sender thread of the page's own writes every text its bounded
// client queue receives.
#include <cstddef>

struct mg_connection;

namespace orv {

// Pages open at once. Each holds one civetweb worker while it is open; the
// rest of the workers stay free for the routes.
inline constexpr int max_open_pages = 24;

// civetweb's connect callback: refuses upgrades, with 503 and a short text,
// once the service is stopping (a page that reconnects at once cannot hold
// the stop up) and while max_open_pages places are taken; otherwise the page
// takes a place until it has closed.
int websocket_connect_handler(const mg_connection *connection, void *web);
// civetweb's ready callback: registers the page's client queue, starts its
// sender and announces the page to every page ("new front end connected").
void websocket_ready_handler(mg_connection *connection, void *web);
// Frames the page sends are read and ignored; a page whose message passes
// 4 MiB is closed with 1009 (too big).
int websocket_data_handler(mg_connection *connection, int bits, char *data, std::size_t length,
                           void *web);
// civetweb's close callback: the page has gone, or the server stops; its
// sender ends and its queue leaves the service.
void websocket_close_handler(const mg_connection *connection, void *web);
// For civetweb's connection-close callback: a page whose upgrade failed
// after its place was taken (no ready or close callback came) gives it back.
void forget_unopened_page(const mg_connection *connection);

} // namespace orv
