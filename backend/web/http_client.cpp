/*
 * Builds bare HTTP/1.1 requests as text and reads replies from their raw text. It gets the status
 * code from the first line and checks the body against its Content-Length. It also moves JSON
 * between property trees and reply bodies. Nothing here opens a connection: the text is sent and
 * received elsewhere.
 */
#include "backend/web/http_client.h"

#include <charconv>
#include <cstdint>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "backend/web/query_parsers.h"

namespace orv {

std::string make_get_request(std::string_view path) {
    // The head has no Host or other header: a request line and the blank line that ends it.
    return "GET " + std::string(path) + " HTTP/1.1\r\n\r\n";
}

std::string make_post_request(std::string_view path, std::string_view content_type,
                              std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\n" +
           "Content-Type: " + std::string(content_type) + "\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

int http_status_code(std::string_view reply) {
    // The first line ends at the first CR or LF. For example, "HTTP/1.1 404 Not Found\r\n..."
    // gives the fields "HTTP/1.1", "404", "Not", so the code is 404.
    const std::string_view first_line = reply.substr(0, reply.find_first_of("\r\n"));
    const auto fields = split_at_runs(first_line, " \t");
    if (fields.size() < 3 || fields[0].rfind("HTTP/1", 0) != 0)
        return -1;
    int code = -1;
    const auto &field = fields[1];
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), code);
    // Only leading digits are required: the code is the number they spell.
    if (error != std::errc() || end == field.data())
        return -1;
    return code;
}

int http_body_state(std::string_view reply) {
    const std::size_t blank = reply.find("\r\n\r\n");
    if (blank == std::string_view::npos)
        return body_not_measurable;
    const std::size_t body_start = blank + 4;
    // "Content-Length: (\d+)\r\n", searched anywhere.
    static constexpr std::string_view header = "Content-Length: ";
    // Every occurrence is tried in turn, in the body too. The first one followed by digits and
    // CRLF decides the result.
    for (std::size_t at = reply.find(header); at != std::string_view::npos;
         at = reply.find(header, at + 1)) {
        const std::size_t digits = at + header.size();
        std::size_t end = digits;
        while (end < reply.size() && reply[end] >= '0' && reply[end] <= '9')
            ++end;
        if (end == digits || reply.substr(end, 2) != "\r\n")
            continue;
        long long length = 0;
        auto [stop, error] = std::from_chars(reply.data() + digits, reply.data() + end, length);
        // A length that overflows long long or exceeds INT32_MAX is reported as not measurable.
        if (error != std::errc() || stop != reply.data() + end || length > INT32_MAX)
            return body_not_measurable;
        const long long body = static_cast<long long>(reply.size() - body_start);
        if (body < length)
            return body_incomplete;
        // For example, with "Content-Length: 5", 3 body bytes give incomplete, 5 give complete and
        // 7 give not measurable.
        return body == length ? body_complete : body_not_measurable;
    }
    return body_not_measurable;
}

std::string ptree_to_json_text(const boost::property_tree::ptree &tree) {
    std::ostringstream out;
    // The last argument asks for the indented, multi-line form.
    boost::property_tree::write_json(out, tree, true);
    return out.str();
}

void json_body_to_ptree(std::string_view reply, boost::property_tree::ptree &tree) {
    const std::size_t blank = reply.find("\r\n\r\n");
    if (blank == std::string_view::npos)
        return;
    // Only the text after the first blank line is parsed. When there is no blank line or the JSON
    // is invalid, `tree` is left as it was.
    std::istringstream in{std::string(reply.substr(blank + 4))};
    boost::property_tree::ptree parsed;
    try {
        boost::property_tree::read_json(in, parsed);
    } catch (const boost::property_tree::json_parser_error &) {
        return;
    }
    tree.swap(parsed); // a tree has no move assignment: swapped, not copied
}

} // namespace orv
