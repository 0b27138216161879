#pragma once
// The REST route table: civetweb's begin-request callback tests eighteen
// routes in a fixed order; the first that matches answers (1). When none
// does (0), civetweb serves a websocket upgrade or a static file.
struct mg_connection;

namespace orv {

// Never lets an exception out: bad input is answered 400, a failure 500.
int begin_request_handler(mg_connection *connection);

} // namespace orv
