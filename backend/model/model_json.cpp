#include "backend/model/model_json.h"

#include "common/logger.h"

#include <charconv>
#include <climits>
#include <cstring>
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
            name, pt::ptree(hide_password && name == "password" ? std::string("***") : text)));
    return tree;
}

void write_row(const model &row, std::ostream &out, bool hide_password) {
    pt::write_json(out, row_tree(row, hide_password), true);
}

// The length of the UTF-8 sequence starting at `at` (1 to 4), or 0 when it
// is not a well-formed one: overlong forms, surrogates and code points above
// U+10FFFF are refused. `code_point` receives the character.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t &code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xe0) == 0xc0) {
        length = 2, minimum = 0x80, code_point = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, minimum = 0x800, code_point = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, minimum = 0x10000, code_point = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
        code_point = (code_point << 6) | (byte(at + i) & 0x3f);
    }
    if (code_point < minimum || code_point > 0x10ffff ||
        (code_point >= 0xd800 && code_point <= 0xdfff))
        return 0;
    return length;
}

// A character an XML 1.0 document can hold.
bool xml_character(char32_t c) {
    if (c < 0x20)
        return c == '\t' || c == '\n' || c == '\r';
    return c != 0xfffe && c != 0xffff;
}

// XML 1.0 name characters, as far as they matter here: ASCII letters and
// "_" start a name, digits, "-" and "." may follow (but "." is refused
// elsewhere), and the non-ASCII letters the XML name ranges allow.
bool name_start_character(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xf6) || (c >= 0xf8 && c <= 0x2ff) ||
           (c >= 0x370 && c <= 0x37d) || (c >= 0x37f && c <= 0x1fff) ||
           (c >= 0x200c && c <= 0x200d) || (c >= 0x2070 && c <= 0x218f) ||
           (c >= 0x2c00 && c <= 0x2fef) || (c >= 0x3001 && c <= 0xd7ff) ||
           (c >= 0xf900 && c <= 0xfdcf) || (c >= 0xfdf0 && c <= 0xfffd) ||
           (c >= 0x10000 && c <= 0xeffff);
}

bool name_character(char32_t c) {
    return name_start_character(c) || (c >= '0' && c <= '9') || c == '-' || c == 0xb7 ||
           (c >= 0x300 && c <= 0x36f) || (c >= 0x203f && c <= 0x2040);
}

// Decimal digits only, 0..2147483647.
bool parse_row_id(const std::string &text, int &id) {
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

void log_model(const model &row) {
    std::ostringstream out;
    write_row(row, out, true);
    log_message(log_excerpt(out.str()));
}

int json_nesting_depth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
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
    if (name.empty())
        return false;
    for (std::size_t at = 0; at < name.size();) {
        char32_t c = 0;
        const std::size_t length = utf8_sequence(name, at, c);
        if (length == 0 || !(at == 0 ? name_start_character(c) : name_character(c)))
            return false;
        at += length;
    }
    return true;
}

bool attribute_value_is_valid(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        const std::size_t length = utf8_sequence(text, at, c);
        if (length == 0 || !xml_character(c))
            return false;
        at += length;
    }
    return true;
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
        if (!attribute_name_is_valid(name))
            throw bad_row("invalid attribute name");
        if (!attribute_value_is_valid(child.data()))
            throw bad_row("attribute " + name + " holds a character XML cannot carry");
        attributes.emplace_back(name, child.data());
    }
    model row = model::from_attributes(0, std::move(attributes));
    if (const std::string *id = row.find("id")) {
        if (!parse_row_id(*id, row.id))
            throw bad_row("invalid id");
    }
    return row;
}

} // namespace orv
