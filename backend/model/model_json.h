#pragma once
// Rows as JSON: what the pages receive and send.
//
// A row is one flat object whose values are all strings, written by Boost's
// property-tree JSON writer in its pretty form (one member per line, indented
// by four blanks) and ended by its line end. A list is "[", the rows with ","
// between them, "]".
#include "backend/model/input_limits.h"
#include "backend/model/model.h"

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace orv {

// A row from outside that the backend will not take: it could not be saved
// and read back, or its id is unusable. The web layer answers 400 with what().
class bad_row : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

void as_json(const model &row, std::ostream &out);
std::string as_json(const model &row);
void models_as_json(const std::vector<model> &rows, std::ostream &out);
std::string models_as_json(const std::vector<model> &rows);
// A `password` is never logged, in a row or alone: "***" stands for it.
bool is_password_attribute(std::string_view name);
// How the value of attribute `name` goes into a log line: "***" for a
// password, else log_excerpt of the value.
std::string logged_value(std::string_view name, std::string_view value);

// The row's JSON as it goes into the log: a `password` shown as "***", and
// cut to log_excerpt_size bytes like any outside text (the JSON writer has
// escaped every control character of a name or value already).
std::string row_log_text(const model &row);
// Writes row_log_text as one log entry.
void log_model(const model &row);

// A row from a JSON body. Only top-level members are used: name -> text (the
// literal text of numbers, true, false and null; "" for a nested object or
// array). Text that is not JSON gives an empty row with id 0. The id is the
// `id` member when there is one, else 0.
// Throws bad_row when the text nests deeper than max_nesting_depth, when a
// name is not an attribute name (attribute_name_is_valid), a value holds a
// character XML cannot carry (attribute_value_is_valid), or the `id` is not a
// decimal number from 0 to 2147483647.
model model_from_json(const std::string &text);

// One attribute per child of `node`: name = key, text = data, in child order
// (a repeated key: the later wins).
void set_attributes_from_tree(const boost::property_tree::ptree &node, model &row);

// Attribute names become XML element names in the configuration file and
// path steps in the JSON writer: an XML name (is_xml_name) without ".".
bool attribute_name_is_valid(std::string_view name);
// Values travel through XML: only characters XML 1.0 can carry (is_xml_text).
bool attribute_value_is_valid(std::string_view text);

// How deeply the brackets of a JSON text nest (strings skipped).
int json_nesting_depth(std::string_view text);

} // namespace orv
