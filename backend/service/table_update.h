#pragma once
// One row on its way back into its table: what the processing threads and
// handlers hand to the transactor.
#include "backend/model/generic_model.h"
#include "backend/model/model.h"

#include <functional>
#include <utility>

namespace orv {

struct table_update {
    table_update() = default;
    table_update(generic_model &target, model changed_row)
        : table(&target), row(std::move(changed_row)) {}
    // A row a request's operation read or made: it belongs to the project of
    // the moment the request was made, and a load after that leaves it
    // nothing to change (see api::made_before_last_load).
    table_update(generic_model &target, model changed_row, int made_for_request)
        : table(&target), row(std::move(changed_row)), request_id(made_for_request) {}

    generic_model *table = nullptr; // one of the service's tables; never null once queued
    model row;
    // The request whose operation read or made the row; 0: none (a page's
    // edit, a request's own row), which is always written.
    int request_id = 0;
    // A request's own row as the thread that ran it hands it back: unless it
    // asks to be run again, the request is over once this is applied.
    bool from_run = false;

    static table_update run_result(generic_model &requests, model request) {
        table_update result(requests, std::move(request));
        result.from_run = true;
        return result;
    }
};

} // namespace orv
