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

// civetweb's connect callback: refuses upgrades once the service is stopping
// (a page that reconnects at once cannot hold the stop up) and while
// max_open_pages pages are open.
int websocket_connect_handler(const mg_connection *connection, void *web);
// civetweb's ready callback: registers the page's client queue, starts its
// sender and announces the page to every page ("new front end connected").
void websocket_ready_handler(mg_connection *connection, void *web);
// Frames the page sends are read and ignored.
int websocket_data_handler(mg_connection *connection, int bits, char *data, std::size_t length,
                           void *web);
// civetweb's close callback: the page has gone, or the server stops; its
// sender ends and its queue leaves the service.
void websocket_close_handler(const mg_connection *connection, void *web);

} // namespace orv
