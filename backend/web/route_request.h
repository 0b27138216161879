#pragma once
// One HTTP request as the routes see it.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include <civetweb.h>

#include "backend/web/request_access.h"

namespace orv {

class api;
class model;
struct web_api;

struct route_request {
    mg_connection *connection;
    const mg_request_info *info;
    std::string path;                 // URL-decoded, without the query
    std::optional<std::string> query; // raw; absent when the URI has no "?"
    web_api &web;
    api &service;
    // The largest body the route takes (the import routes take more).
    std::size_t body_limit = max_request_body;
    // Held while a body over max_request_body is read and answered
    // (web_api::large_body_gate).
    mutable std::unique_lock<std::mutex> large_body;
    // The pace of the request's body; null when it announced none.
    body_watch *body = nullptr;

    bool method_is(std::string_view method) const { return request_method_is(info, method); }
    // method + ": " + path (+ "?" + query), control characters escaped, the
    // path and query cut to a bounded excerpt.
    void log() const;
    // The body as a row; bad_row (400) when it is not one flat JSON object of
    // texts that the configuration file can hold.
    model body_row() const;
    // The same for a new `requests` row: its id is the backend's to give, so
    // an id sent along is dropped.
    model new_request_row() const;
};

} // namespace orv
