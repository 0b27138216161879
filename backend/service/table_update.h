#pragma once
// One row on its way back into its table: what the processing threads and
// handlers hand to the transactor.
#include "backend/model/generic_model.h"
#include "backend/model/model.h"

#include <functional>

namespace orv {

struct table_update {
    table_update() = default;
    table_update(generic_model &target, model changed_row)
        : table(&target), row(std::move(changed_row)) {}

    generic_model *table = nullptr; // one of the service's tables; never null once queued
    model row;
};

} // namespace orv
