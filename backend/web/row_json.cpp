/*
 * Turns rows into JSON by appending to one string: rows_json wraps the rows in an array and calls
 * append_row_json for each, which writes one indented name-value line per attribute, leaving out
 * the attribute named `skipped`.
 */
#include "backend/web/row_json.h"

#include "backend/web/compact_json.h"

namespace orv {

void append_row_json(std::string &out, const model &row, const char *skipped) {
    out += "{\n";
    bool first = true;
    for (const auto &[name, value] : row.attributes()) {
        if (skipped && name == skipped)
            continue;
        if (!first)
            out += ",\n";
        first = false;
        out += "    ";
        append_json_string(out, name);
        out += ": ";
        append_json_string(out, value);
    }
    // Separators go before each pair, so the last pair's newline is added here; a row with no
    // written attributes gives "{\n}\n".
    if (!first)
        out += '\n';
    out += "}\n";
}

std::string rows_json(const std::vector<model> &rows, const char *skipped) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i != 0)
            out += ',';
        append_row_json(out, rows[i], skipped);
    }
    out += ']';
    return out;
}

} // namespace orv
