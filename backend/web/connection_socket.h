#pragma once
// The socket a request arrived on. civetweb hands out no descriptor, so it is
// found among the process's open descriptors (/proc/self/fd) by its two ends:
// the request's remote address and port, and the port it was served on.
struct mg_request_info;

namespace orv {

// The descriptor, or -1 when none matches. Valid while the request's callback
// runs: civetweb closes it only after the callback has returned.
int connection_socket(const mg_request_info *info);

} // namespace orv
