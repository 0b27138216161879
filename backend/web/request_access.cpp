#include "backend/web/request_access.h"

#include <civetweb.h>

#include <strings.h>

#include <boost/algorithm/string/predicate.hpp>

namespace orv {
namespace {

constexpr std::string_view allowed_hosts[] = {"127.0.0.1:8080", "localhost:8080"};
constexpr std::string_view allowed_origins[] = {"http://127.0.0.1:8080", "http://localhost:8080"};

template <std::size_t N> bool one_of(std::string_view value, const std::string_view (&allowed)[N]) {
    for (auto candidate : allowed)
        if (boost::algorithm::iequals(value, candidate))
            return true;
    return false;
}

bool changes_state(const mg_request_info *info) {
    return request_method_is(info, "POST") || request_method_is(info, "PUT") ||
           request_method_is(info, "DELETE");
}

// civetweb answers the first of repeated headers; a request that repeats
// Host or Origin could pass the check with one and mean the other.
int header_count(const mg_request_info *info, const char *name) {
    int count = 0;
    for (int i = 0; i < info->num_headers; ++i)
        if (info->http_headers[i].name && ::strcasecmp(info->http_headers[i].name, name) == 0)
            ++count;
    return count;
}

} // namespace

bool request_method_is(const mg_request_info *info, std::string_view method) {
    const std::string_view actual = info->request_method ? info->request_method : "";
    return actual.size() >= method.size() && actual.substr(0, method.size()) == method;
}

bool is_websocket_upgrade(const mg_connection *connection) {
    const char *upgrade = mg_get_header(connection, "Upgrade");
    return upgrade && boost::algorithm::icontains(std::string_view(upgrade), "websocket");
}

std::string access_refusal(const mg_connection *connection) {
    const mg_request_info *info = mg_get_request_info(connection);
    if (header_count(info, "Host") > 1)
        return "more than one host";
    if (header_count(info, "Origin") > 1)
        return "more than one origin";
    if (const char *host = mg_get_header(connection, "Host"); host && !one_of(host, allowed_hosts))
        return "forbidden host";
    if (changes_state(info) || is_websocket_upgrade(connection)) {
        if (const char *origin = mg_get_header(connection, "Origin");
            origin && !one_of(origin, allowed_origins))
            return "forbidden origin";
    }
    return {};
}

std::string read_request_body(mg_connection *connection) {
    const long long declared = mg_get_request_info(connection)->content_length;
    if (declared > static_cast<long long>(max_request_body))
        throw body_too_large("request body too large");
    std::string body;
    char buffer[1024];
    for (;;) {
        const int n = mg_read(connection, buffer, sizeof buffer);
        if (n <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(n));
        if (body.size() > max_request_body)
            throw body_too_large("request body too large");
    }
    return body;
}

} // namespace orv
