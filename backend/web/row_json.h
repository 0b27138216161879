#pragma once
// Rows as the pretty JSON of Boost's property-tree writer, written directly.
//
// List replies of whole tables are the web API's largest answers (4000
// channels are about 450 KB); building a property tree per row costs several
// times the writing itself. The bytes are the same as as_json and
// models_as_json write.
#include <string>
#include <vector>

#include "backend/model/model.h"

namespace orv {

// Appends the row: "{\n", one `    "name": "value"` line per attribute (","
// after all but the last), "}\n". Attributes named `skipped` are left out.
void append_row_json(std::string &out, const model &row, const char *skipped = nullptr);

// "[" + rows joined by "," + "]".
std::string rows_json(const std::vector<model> &rows, const char *skipped = nullptr);

} // namespace orv
