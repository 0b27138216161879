/*
 * Builds each reply of the web API as one buffer, a head giving the status, Content-Length and
 * Content-Type followed by the body, and sends it with a single mg_write. Each named sender fixes
 * a status and content type and goes through send_reply. send_json_ok_in_place instead writes the
 * head into room the caller left at the front of its own buffer. Every sender answers 1.
 */
#include "backend/web/http_reply.h"

#include <civetweb.h>

#include <string>

#include "backend/web/row_json.h"

namespace orv {
namespace {

// The head is formatted and the body written apart, in one buffer: "%s"
// would stop at a NUL byte while Content-Length counts every byte.
std::string reply_head(std::string_view status, std::string_view content_type,
                       std::size_t body_size) {
    std::string head = "HTTP/1.0 ";
    head += status;
    head += "\r\nContent-Length: ";
    head += std::to_string(body_size);
    head += "\r\nContent-Type: ";
    head += content_type;
    head += "\r\n\r\n";
    return head;
}

int send_reply(mg_connection *connection, std::string_view status, std::string_view content_type,
               std::string_view body) {
    // Content-Length is the byte count of the view, so a body holding NUL bytes is still counted
    // and sent whole.
    std::string reply = reply_head(status, content_type, body.size());
    reply += body;
    mg_write(connection, reply.data(), reply.size());
    return 1;
}

} // namespace

int send_json_ok_in_place(mg_connection *c, std::string &reply) {
    // The body is everything after the reserved room, so `reply` must hold at least
    // reply_head_room bytes; with 128 + 5000 bytes the head announces 5000.
    const std::string head =
        reply_head("200 OK", "application/json", reply.size() - reply_head_room);
    // The longest head (a 20-digit length) is well under the room left.
    const std::size_t start = reply_head_room - head.size();
    reply.replace(start, head.size(), head);
    mg_write(c, reply.data() + start, reply.size() - start);
    return 1;
}

int send_xml_ok(mg_connection *c, std::string_view body) {
    return send_reply(c, "200 OK", "application/xml", body);
}
int send_json_ok(mg_connection *c, std::string_view body) {
    return send_reply(c, "200 OK", "application/json", body);
}
int send_unavailable(mg_connection *c, std::string_view body) {
    return send_reply(c, "503 Service Unavailable", "application/json", body);
}
int send_bad_request(mg_connection *c, std::string_view body) {
    return send_reply(c, "400 Bad Request", "application/json", body);
}
int send_forbidden(mg_connection *c, std::string_view body) {
    return send_reply(c, "403 Forbidden", "application/json", body);
}
int send_not_found(mg_connection *c, std::string_view body) {
    return send_reply(c, "404 Not Found", "application/json", body);
}
int send_request_timeout(mg_connection *c, std::string_view body) {
    return send_reply(c, "408 Request Timeout", "application/json", body);
}
int send_conflict(mg_connection *c, std::string_view body) {
    return send_reply(c, "409 Conflict", "application/json", body);
}
int send_too_large(mg_connection *c, std::string_view body) {
    return send_reply(c, "413 Payload Too Large", "application/json", body);
}
int send_server_error(mg_connection *c, std::string_view body) {
    return send_reply(c, "500 Internal Server Error", "application/json", body);
}

int send_model_json(mg_connection *c, const model &row) {
    std::string body;
    // Passing secret_attribute keeps the row's password out of the JSON.
    append_row_json(body, row, secret_attribute);
    return send_json_ok(c, body);
}

} // namespace orv
