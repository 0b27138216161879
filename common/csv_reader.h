#pragma once
// Reads rows stored as CSV. A line whose first field begins with "HEADER" sets
// the column names (all fields, trimmed); every other line is a record whose
// `__type__` is the first column name and which holds, from the second field
// on, one attribute per column (trimmed). Fields are separated by commas,
// quoted with double quotes and escaped with backslashes (\n, \", \, and \\).
//
// The records are kept neutral here (common/ sits below the row model); a
// caller that wants rows converts each record, see load() with a converter.
#include <istream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace basic_csv {

struct record {
    // Attributes in first-set order; a later column of the same name
    // overwrites the earlier value (also "__type__").
    std::vector<std::pair<std::string, std::string>> attributes;

    void set(const std::string &key, const std::string &value);
    const std::string *find(const std::string &key) const;
};

// A data line whose field count differs from the current header's, or a data
// line before any header.
struct field_count_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Appends one record per data line. Empty lines are skipped. A bad escape
// raises boost::escaped_list_error, a wrong field count field_count_error;
// records of earlier lines stay appended.
void load(std::istream &in, std::vector<record> &out);
// A file that cannot be opened yields no records and no error.
void load(const std::string &file_name, std::vector<record> &out);

// The same, converting each record with `convert(record) -> Row`.
template <class Row, class Convert>
void load(std::istream &in, std::vector<Row> &out, Convert convert) {
    std::vector<record> records;
    try {
        load(in, records);
    } catch (...) {
        for (const record &r : records)
            out.push_back(convert(r));
        throw;
    }
    for (const record &r : records)
        out.push_back(convert(r));
}

} // namespace basic_csv
