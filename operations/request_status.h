#pragma once
// The status a request handler gives its request from its operation's code.
#include "backend/model/model.h"

#include <cstdint>

namespace orv {

// "done" for code 0, "fail" for any other.
inline void set_status_by_code(model &request, std::int64_t code) {
    request.set("status", code == 0 ? "done" : "fail");
}

} // namespace orv
