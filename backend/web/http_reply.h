#pragma once
// The reply forms of the web API. Every reply is HTTP/1.0 with exactly two
// headers, Content-Length and Content-Type; error replies carry their bare
// message text as body. Keeping the connection open is left to the server.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct mg_connection;

namespace orv {

class model;

int send_xml_ok(mg_connection *connection, std::string_view body);
int send_json_ok(mg_connection *connection, std::string_view body);
int send_bad_request(mg_connection *connection, std::string_view body);     // 400
int send_forbidden(mg_connection *connection, std::string_view body);       // 403
int send_not_found(mg_connection *connection, std::string_view body);       // 404
int send_request_timeout(mg_connection *connection, std::string_view body); // 408
int send_conflict(mg_connection *connection, std::string_view body);        // 409
int send_too_large(mg_connection *connection, std::string_view body);       // 413
int send_server_error(mg_connection *connection, std::string_view body);    // 500
int send_unavailable(mg_connection *connection, std::string_view body);     // 503

// Large bodies are built straight into the reply: the caller starts `reply`
// with reply_head_room bytes (any), appends the body, and the head is then
// written in front of it, so a body of megabytes is never copied.
inline constexpr std::size_t reply_head_room = 128;
int send_json_ok_in_place(mg_connection *connection, std::string &reply);

// The row as pretty JSON (as_json), 200; a `password` is never sent.
int send_model_json(mg_connection *connection, const model &row);

// Passwords never leave the backend over HTTP or the websocket.
inline constexpr const char *secret_attribute = "password";

} // namespace orv
