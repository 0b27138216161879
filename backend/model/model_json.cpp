/*
 * Turns rows into JSON text and back. A row is written as a pretty-printed object through a
 * property tree, and a list of rows as those objects joined by commas inside brackets. Log text
 * goes through the same writer with the password masked and is then excerpted. model_from_json
 * checks nesting depth and shape before parsing, then validates every name and value before it
 * builds the row and reads its id.
 */
#include "backend/model/model_json.h"

#include "common/logger.h"
#include "common/xml_characters.h"

#include <charconv>
#include <climits>
#include <ostream>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace orv {

namespace pt = boost::property_tree;

namespace {

// Children are pushed, never put by path, so a name is never split at ".".
pt::ptree row_tree(const model &row, bool hide_password) {
    pt::ptree tree;
    for (const auto &[name, text] : row.attributes())
        tree.push_back(pt::ptree::value_type(
            name,
            pt::ptree(hide_password && is_password_attribute(name) ? std::string("***") : text)));
    return tree;
}

void write_row(const model &row, std::ostream &out, bool hide_password) {
    pt::write_json(out, row_tree(row, hide_password), true);
}

// Decimal digits only, 0..2147483647.
bool parse_row_id(const std::string &text, int &id) {
    // Ten digits can still exceed INT_MAX (for example 9999999999). The long long holds such a
    // value, and the check below refuses it.
    if (text.empty() || text.size() > 10)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > INT_MAX)
        return false;
    id = static_cast<int>(value);
    return true;
}

} // namespace

void as_json(const model &row, std::ostream &out) {
    write_row(row, out, false);
}

std::string as_json(const model &row) {
    std::ostringstream out;
    as_json(row, out);
    return out.str();
}

void models_as_json(const std::vector<model> &rows, std::ostream &out) {
    out << '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i != 0)
            out << ',';
        as_json(rows[i], out);
    }
    out << ']';
}

std::string models_as_json(const std::vector<model> &rows) {
    std::ostringstream out;
    models_as_json(rows, out);
    return out.str();
}

bool is_password_attribute(std::string_view name) {
    return name == "password";
}

std::string logged_value(std::string_view name, std::string_view value) {
    return is_password_attribute(name) ? "***" : log_excerpt(value);
}

std::string row_log_text(const model &row) {
    std::ostringstream out;
    write_row(row, out, true);
    return log_excerpt_of_escaped(out.str());
}

void log_model(const model &row) {
    log_message(row_log_text(row));
}

int json_nesting_depth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    // Brackets inside strings are not counted, and a backslash skips the next character so that \"
    // does not end the string. For example, {"a":"[{"} has depth 1. Only the deepest level reached
    // matters.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > deepest)
                deepest = depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

bool attribute_name_is_valid(std::string_view name) {
    return is_xml_name(name) && name.find('.') == std::string_view::npos;
}

bool attribute_value_is_valid(std::string_view text) {
    return is_xml_text(text);
}

void set_attributes_from_tree(const pt::ptree &node, model &row) {
    for (const auto &[name, child] : node)
        row.set(name, child.data());
}

model model_from_json(const std::string &text) {
    // Only a flat object is a row: a nested value would be stored as "" and
    // anything else (a list, a bare value, a truncated text) as an empty row.
    if (json_nesting_depth(text) > 1)
        throw bad_row(json_nesting_depth(text) > max_nesting_depth ? "JSON nested too deeply"
                                                                   : "nested JSON values");
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    // read_json also accepts a top-level array, so the first non-blank character must be '{' for
    // the body to count as a row.
    if (first == std::string::npos || text[first] != '{')
        throw bad_row("body is not a JSON object");
    pt::ptree tree;
    try {
        std::istringstream in(text);
        pt::read_json(in, tree);
    } catch (const pt::json_parser_error &) {
        throw bad_row("body is not a JSON object");
    }
    model::attribute_list attributes;
    attributes.reserve(tree.size());
    for (const auto &[name, child] : tree) {
        // The first name that is not an XML name, or that contains '.', rejects the whole body. No
        // partial row is built.
        if (!attribute_name_is_valid(name))
            throw bad_row("invalid attribute name");
        if (!attribute_value_is_valid(child.data()))
            throw bad_row("attribute " + name + " holds a character XML cannot carry");
        attributes.emplace_back(name, child.data());
    }
    // The property tree keeps repeated keys. With {"a":"1","a":"2"}, from_attributes keeps one `a`
    // in its first place, holding "2".
    model row = model::from_attributes(0, std::move(attributes));
    if (const std::string *id = row.find("id")) {
        // An `id` of "0" leaves row.id at 0, so the row is numbered as a new one. Texts such as
        // "-1", "1.0" or "2147483648" throw. A row with no `id` attribute keeps id 0.
        if (!parse_row_id(*id, row.id))
            throw bad_row("invalid id");
    }
    return row;
}

} // namespace orv
