/*
 * Reads the backend's URIs and its project status reply, and asks the backend for that status.
 * ask_backend_project_state connects to the loopback port, sends a GET with "Connection: close",
 * reads until the peer closes or the deadline passes, and hands the reply to
 * project_state_from_reply. That parser answers unknown for anything it does not recognize, so a
 * failure anywhere on the path becomes unknown.
 */
#include "frontend/project_state.h"

#include "frontend/local_sockets.h"
#include "frontend/page_queries.h"

namespace {

// The path of a URI on the backend's origin, without query or fragment; the
// empty view when the URI is on another origin.
std::string_view backend_path(std::string_view uri) {
    // is_backend_origin demands that the URI start with the origin and a "/", so the search after
    // "//" always finds that slash.
    if (!is_backend_origin(std::string(uri)))
        return {};
    // The origin ends at the first "/" after the scheme's "//".
    const std::string_view path = uri.substr(uri.find('/', uri.find("//") + 2));
    return path.substr(0, path.find_first_of("?#"));
}

void skip_blanks(std::string_view text, std::size_t &at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
        ++at;
}

} // namespace

bool is_shipped_page(std::string_view uri) {
    const std::string_view path = backend_path(uri);
    return path == "/" || path == "/index.html";
}

backend_project_state project_state_from_reply(std::string_view reply) {
    // "HTTP/1.0 200 OK" (the backend's form) or "HTTP/1.1 200 OK"
    const std::string_view status_line = reply.substr(0, reply.find("\r\n"));
    // For "HTTP/1.1 200 OK" the blank is at 8, "200" at 9, and index 12 must be a space: "HTTP/1.1
    // 2000" is refused, while a bare "HTTP/1.1 200" passes.
    const std::size_t blank = status_line.find(' ');
    if (status_line.substr(0, 7) != "HTTP/1." || blank == std::string_view::npos ||
        status_line.substr(blank + 1, 3) != "200" ||
        (status_line.size() > blank + 4 && status_line[blank + 4] != ' '))
        return backend_project_state::unknown;
    const std::size_t body = reply.find("\r\n\r\n");
    if (body == std::string_view::npos)
        return backend_project_state::unknown;
    const std::string_view text = reply.substr(body + 4);
    constexpr std::string_view key = "\"project_dirty\"";
    // Only the first "project_dirty" in the body counts, and its value must be a quoted string: a
    // bare JSON true gives unknown.
    std::size_t at = text.find(key);
    if (at == std::string_view::npos)
        return backend_project_state::unknown;
    at += key.size();
    skip_blanks(text, at);
    if (at >= text.size() || text[at] != ':')
        return backend_project_state::unknown;
    ++at;
    skip_blanks(text, at);
    const std::string_view value = text.substr(at);
    if (value.substr(0, 6) == "\"true\"")
        return backend_project_state::unsaved;
    if (value.substr(0, 7) == "\"false\"")
        return backend_project_state::saved;
    return backend_project_state::unknown;
}

backend_project_state ask_backend_project_state(int port, std::chrono::milliseconds timeout) {
    // The deadline is taken before connecting, so connect and reply share one timeout: a connect
    // taking 2 s of 3 leaves 1 s for the reply.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int socket = connect_local(port, timeout);
    if (socket < 0)
        return backend_project_state::unknown;
    const std::string request =
        "GET /api/project_status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    const std::string reply = send_and_receive_until_closed(socket, request, deadline);
    // Once connected, the socket is closed whatever the reply held.
    close_socket(socket);
    return project_state_from_reply(reply);
}
