#pragma once
// Small helpers for talking to an HTTP server such as this one: request
// texts, status-line and Content-Length checks, JSON conversions.
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

namespace orv {

// "GET " + path + " HTTP/1.1\r\n\r\n"
std::string make_get_request(std::string_view path);
// A POST with Content-Type and Content-Length (in bytes) headers and the body.
std::string make_post_request(std::string_view path, std::string_view content_type,
                              std::string_view body);

// The status code of the reply's first line when it has at least three
// fields and begins with "HTTP/1"; else -1.
int http_status_code(std::string_view reply);

enum http_body_completeness : int {
    body_complete = 0,
    body_incomplete = 1,
    body_not_measurable = 2, // no blank line, no Content-Length, or longer than it says
};
// Compares the bytes after the first blank line with "Content-Length: N\r\n".
int http_body_state(std::string_view reply);

// Boost's pretty JSON of the tree, with its line end.
std::string ptree_to_json_text(const boost::property_tree::ptree &tree);
// Fills `tree` from the JSON body after the first blank line; a reply without
// one, or a body that is not JSON, leaves the tree as it was.
void json_body_to_ptree(std::string_view reply, boost::property_tree::ptree &tree);

} // namespace orv
