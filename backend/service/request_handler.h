#pragma once
// The request handlers and the table that maps a request's (method, status)
// pair to one of them. The service dispatches through a table it is given;
// the program assembles it where the device operations are visible.
#include "backend/model/model.h"

#include <functional>
#include <string>
#include <vector>

namespace orv {

class api;

// Does the work of one request and reports through the row's attributes
// (above all `status`); it may hand other rows to the transaction queue.
using request_handler = std::function<void(model &request, api &service)>;

struct request_handler_entry {
    std::string method;
    std::string status;
    request_handler handler;
};

using request_handler_table = std::vector<request_handler_entry>;

} // namespace orv
