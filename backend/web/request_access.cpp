#include "backend/web/request_access.h"

#include <civetweb.h>

#include <strings.h>

#include <optional>

#include <boost/algorithm/string/predicate.hpp>

#include "backend/web/large_body_deadline.h"
#include "common/logger.h"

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

// The schemes of the absolute request targets civetweb takes apart; others
// it answers 400 itself.
constexpr std::string_view absolute_schemes[] = {"http://", "https://", "ws://", "wss://"};

} // namespace

std::string target_refusal(const mg_request_info *info) {
    const std::string_view target = info->request_uri ? info->request_uri : "";
    if (target.rfind('/', 0) == 0)
        return {};
    constexpr std::string_view own_scheme = "http://";
    if (boost::algorithm::istarts_with(target, own_scheme)) {
        const std::string_view rest = target.substr(own_scheme.size());
        const std::size_t path = rest.find('/');
        if (path != std::string_view::npos && one_of(rest.substr(0, path), allowed_hosts))
            return {};
    }
    return "request target not served";
}

bool unanswered_target(const mg_request_info *info) {
    if (!info->request_uri || info->local_uri)
        return false;
    const std::string_view target = info->request_uri;
    if (target == "*")
        return true;
    for (auto scheme : absolute_schemes)
        if (boost::algorithm::istarts_with(target, scheme))
            return true;
    return false;
}

void log_refused_target(const mg_request_info *info) {
    log_message("Refusing request target: " +
                log_excerpt(info->request_method ? info->request_method : "") + " " +
                log_excerpt(info->request_uri ? info->request_uri : ""));
}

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

std::string read_request_body(mg_connection *connection, std::size_t limit,
                              std::unique_lock<std::mutex> &large_body) {
    const auto started = large_body_deadline::clock::now();
    std::optional<large_body_deadline> deadline;
    const auto admit = [&](std::size_t size) {
        if (size > limit)
            throw body_too_large("request body too large");
        if (size > max_request_body && !deadline) {
            if (!large_body.owns_lock() && !large_body.try_lock())
                throw body_busy("busy");
            deadline.emplace(connection, started);
        }
    };
    const long long declared = mg_get_request_info(connection)->content_length;
    std::string body;
    if (declared > 0) {
        admit(static_cast<std::size_t>(declared));
        // One allocation of the announced size: a body grown by doubling
        // leaves every smaller step behind in the allocator.
        body.reserve(static_cast<std::size_t>(declared));
    }
    char buffer[1024];
    for (;;) {
        const int n = mg_read(connection, buffer, sizeof buffer);
        if (n <= 0)
            break;
        admit(body.size() + static_cast<std::size_t>(n));
        body.append(buffer, static_cast<std::size_t>(n));
        if (deadline) {
            deadline->received(body.size());
            if (deadline->passed())
                break;
        }
    }
    // A body that came whole is taken, even when its last piece came late.
    const bool whole = declared > 0 && body.size() == static_cast<std::size_t>(declared);
    if (deadline && deadline->passed() && !whole)
        throw body_too_slow("request body too slow");
    return body;
}

} // namespace orv
