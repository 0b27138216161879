#pragma once
// The one-way channel from the backend to each open page: a websocket per
// page, held by its own civetweb worker, that sends every text its client
// queue receives.
#include <string_view>

struct mg_connection;

namespace orv {

// civetweb's connect callback: refuses upgrades once the service is stopping,
// so a page that reconnects at once cannot hold the stop up.
int websocket_connect_handler(const mg_connection *connection, void *web);
// civetweb's ready callback: registers a client queue, announces the page to
// every page ("new front end connected") and sends what the queue receives
// until the queue closes or the page has gone.
void websocket_ready_handler(mg_connection *connection, void *web);
// Frames the page sends are read and ignored.
int websocket_data_handler(mg_connection *connection, int bits, char *data, std::size_t length,
                           void *web);

// One text frame (opcode 1, final). Answers civetweb's result: the bytes
// written, 0 or less when the page has gone.
int websocket_send_text(mg_connection *connection, std::string_view text);
// A close frame without payload.
int websocket_close(mg_connection *connection);

} // namespace orv
