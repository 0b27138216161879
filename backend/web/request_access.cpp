#include "backend/web/request_access.h"

#include <civetweb.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/algorithm/string/predicate.hpp>

#include "backend/web/body_pace.h"
#include "common/logger.h"
#include "common/url_user_info.h"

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

// The value of a Content-Length header as RFC 9112 allows it: digits, or a
// list of the same digits ("17, 17"); nullopt for anything else.
std::optional<std::string_view> single_length(std::string_view value) {
    std::optional<std::string_view> length;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        const bool digits = !item.empty() && std::all_of(item.begin(), item.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        if (!digits || (length && *length != item))
            return std::nullopt;
        length = item;
    }
    return length;
}

// Bodies are read straight into their text, this much at a time: a worker's
// stack is small.
constexpr std::size_t body_piece = 64u << 10;

struct read_result {
    int bytes;       // as mg_read answered
    bool waited_out; // it ended because civetweb's wait for data ran out
};

// One civetweb read of at most `size` bytes. civetweb goes on waiting until
// all it was asked for has come, and gives up only once one wait for data
// has lasted its read deadline: a read that returns less after at least that
// long has waited out its deadline, whatever came before. (A read that ends
// sooner met the end of the stream, or the data civetweb had at hand.)
read_result read_piece(mg_connection *connection, char *into, std::size_t size) {
    const auto asked = std::chrono::steady_clock::now();
    const int bytes = mg_read(connection, into, size);
    const bool short_read = bytes < static_cast<int>(size);
    return {bytes, short_read && std::chrono::steady_clock::now() - asked >= request_read_deadline};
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

std::string logged_target(std::string_view target) {
    return log_excerpt(without_user_info(target));
}

void log_refused_target(const mg_request_info *info) {
    log_message("Refusing request target: " +
                log_excerpt(info->request_method ? info->request_method : "") + " " +
                logged_target(info->request_uri ? info->request_uri : ""));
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

std::string body_length_refusal(const mg_request_info *info) {
    std::optional<std::string_view> length;
    int encodings = 0;
    for (int i = 0; i < info->num_headers; ++i) {
        const char *name = info->http_headers[i].name;
        const std::string_view value =
            info->http_headers[i].value ? info->http_headers[i].value : "";
        if (!name)
            continue;
        if (::strcasecmp(name, "Transfer-Encoding") == 0) {
            if (++encodings > 1 || !boost::algorithm::iequals(value, "chunked"))
                return "ambiguous request body length";
        } else if (::strcasecmp(name, "Content-Length") == 0) {
            const auto this_length = single_length(value);
            if (!this_length || (length && *length != *this_length))
                return "ambiguous request body length";
            length = this_length;
        }
    }
    if (encodings > 0 && length)
        return "ambiguous request body length";
    return {};
}

bool announces_body(const mg_connection *connection) {
    return mg_get_request_info(connection)->content_length > 0 ||
           mg_get_header(connection, "Transfer-Encoding") != nullptr;
}

std::string read_request_body(mg_connection *connection, std::size_t limit,
                              std::unique_lock<std::mutex> &large_body, body_watch *watch) {
    if (!watch)
        return {};
    const auto admit = [&](std::size_t size) {
        if (size > limit)
            throw body_too_large("request body too large");
        if (size > max_request_body && !large_body.owns_lock() && !large_body.try_lock())
            throw body_busy("busy");
    };
    const long long declared = mg_get_request_info(connection)->content_length;
    const bool known = declared >= 0; // else chunked
    std::string body;
    if (declared > 0) {
        admit(static_cast<std::size_t>(declared));
        // One allocation of the announced size: a body grown by doubling
        // leaves every smaller step behind in the allocator.
        body.reserve(static_cast<std::size_t>(declared));
    }
    bool stopped_coming = false;
    int last = 0;
    for (;;) {
        std::size_t want = body_piece;
        if (known) {
            if (body.size() >= static_cast<std::size_t>(declared))
                break;
            want = std::min(want, static_cast<std::size_t>(declared) - body.size());
        }
        const std::size_t before = body.size();
        body.resize(before + want);
        const read_result read = read_piece(connection, body.data() + before, want);
        last = read.bytes;
        body.resize(before + static_cast<std::size_t>(std::max(read.bytes, 0)));
        if (read.bytes > 0) {
            watch->received(static_cast<std::size_t>(read.bytes));
            admit(body.size());
        }
        if (read.waited_out) {
            stopped_coming = true;
            break;
        }
        if (read.bytes <= 0 || watch->overdue())
            break;
    }
    // A body that came whole is taken, even when its last piece came late.
    const bool whole =
        known ? body.size() == static_cast<std::size_t>(declared) : last == 0 && !stopped_coming;
    if (whole) {
        watch->ended();
        return body;
    }
    // What came is never handed on: a part of a body can be whole JSON.
    if (watch->overdue()) {
        watch->stop_reading();
        throw body_too_slow("request body too slow");
    }
    if (stopped_coming) {
        watch->stop_reading();
        throw body_too_slow("request body stopped coming");
    }
    watch->ended();
    throw body_cut_short("request body incomplete");
}

void discard_rest_of_body(mg_connection *connection, body_watch &watch) {
    if (watch.has_ended())
        return;
    watch.throwing_away_rest();
    std::string buffer(body_piece, '\0');
    std::size_t thrown_away = 0;
    for (;;) {
        if (watch.overdue() || thrown_away >= rest_of_body_bytes)
            return watch.stop_reading();
        const read_result read = read_piece(connection, buffer.data(), buffer.size());
        if (read.bytes > 0) {
            watch.received(static_cast<std::size_t>(read.bytes));
            thrown_away += static_cast<std::size_t>(read.bytes);
        }
        if (read.waited_out)
            return watch.stop_reading();
        if (read.bytes <= 0)
            return watch.ended();
    }
}

} // namespace orv
