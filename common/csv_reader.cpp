/*
 * Turns CSV text into neutral records, one per data line. load(istream) splits each line with
 * Boost's escaped_list_separator; a HEADER line replaces the current column names, and each later
 * data line becomes a record filled through record::set, so the header in force names its
 * attributes. The file overload opens the file and hands the stream to it.
 */
#include "common/csv_reader.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/tokenizer.hpp>

#include <fstream>

namespace basic_csv {

// A linear search keeps first-set order; a repeated key overwrites its value in place, so a key
// appears at most once.
void record::set(const std::string &key, const std::string &value) {
    for (auto &attribute : attributes)
        if (attribute.first == key) {
            attribute.second = value;
            return;
        }
    attributes.emplace_back(key, value);
}

// The pointer points into `attributes`; a later set() that appends may reallocate the vector and
// leave it dangling.
const std::string *record::find(const std::string &key) const {
    for (const auto &attribute : attributes)
        if (attribute.first == key)
            return &attribute.second;
    return nullptr;
}

void load(std::istream &in, std::vector<record> &out) {
    using tokenizer = boost::tokenizer<boost::escaped_list_separator<char>>;
    std::vector<std::string> columns;
    std::string line;
    while (std::getline(in, line)) {
        const tokenizer tokens(line, boost::escaped_list_separator<char>('\\', ',', '"'));
        std::vector<std::string> fields(tokens.begin(), tokens.end());
        if (fields.empty())
            continue; // an empty line holds no record
        // The test runs on the untrimmed first field, so "HEADERX" starts a header but " HEADER"
        // does not; a field shorter than six characters never matches.
        if (fields[0].compare(0, 6, "HEADER") == 0) {
            columns = fields;
            for (std::string &column : columns)
                boost::trim(column);
            continue;
        }
        if (columns.empty())
            throw field_count_error("CSV data line before any HEADER line");
        if (fields.size() != columns.size())
            throw field_count_error("CSV data line has " + std::to_string(fields.size()) +
                                    " fields, header has " + std::to_string(columns.size()));
        record r;
        // Set before the columns, so a later column named "__type__" overwrites it; the data
        // line's own first field is dropped.
        r.set("__type__", columns[0]);
        for (std::size_t i = 1; i < fields.size(); ++i)
            r.set(columns[i], boost::trim_copy(fields[i]));
        out.push_back(std::move(r));
    }
}

void load(const std::string &file_name, std::vector<record> &out) {
    std::ifstream in(file_name);
    // An unopenable file appends nothing and raises nothing.
    if (!in)
        return;
    load(in, out);
}

} // namespace basic_csv
