#pragma once
// One HTTP request as the routes see it.
#include <optional>
#include <string>

#include <civetweb.h>

#include "backend/web/request_access.h"

namespace orv {

class api;
struct web_api;

struct route_request {
    mg_connection *connection;
    const mg_request_info *info;
    std::string path;                 // URL-decoded, without the query
    std::optional<std::string> query; // raw; absent when the URI has no "?"
    web_api &web;
    api &service;

    bool method_is(std::string_view method) const { return request_method_is(info, method); }
    // method + ": " + path (+ "?" + query), control characters escaped.
    void log() const;
};

} // namespace orv
