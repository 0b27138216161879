// Reading a configuration text back into rows.
//
// The text is parsed in place with the parser inside Boost's property tree
// (rapidxml), with the flags Boost's read_xml uses for trim_whitespace, and
// the rows are taken straight from its nodes: building the property tree
// first would allocate a node per attribute only to copy it once more. What a
// row holds is what load_models makes of read_xml's tree (the tests hold the
// two side by side).
#include "backend/model/configuration_file.h"

#include "common/logger.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <sys/stat.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/detail/rapidxml.hpp>

namespace orv {

namespace rx = boost::property_tree::detail::rapidxml;

namespace {

const std::string configuration_root = "configuration";

// read_xml with trim_whitespace: trim and collapse white space in texts, and
// keep comments as nodes (they are skipped here, as they are in the tree).
constexpr int parse_flags =
    rx::parse_normalize_whitespace | rx::parse_trim_whitespace | rx::parse_comment_nodes;

bool is_special_node(std::string_view key) {
    return key == "<xmlcomment>" || key == "<xmlattr>";
}

// Decimal digits only, 0..2147483647 (0: numbered anew when assigned).
int parse_file_id(std::string_view text, const std::string &table_path) {
    long long value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.size() > 10 || text.front() == '-' || error != std::errc() ||
        end != text.data() + text.size() || value > INT_MAX)
        throw invalid_configuration(table_path + ": invalid id \"" + std::string(text) + "\"");
    return static_cast<int>(value);
}

// Collects the rows of one table: checks the ids and applies the rules.
class table_reader {
public:
    table_reader(const std::string &path, std::vector<model> &rows) : path_(path), rows_(rows) {}

    void missing_id() const {
        log_message("Configuration table " + path_ + ": a row without id ends the table");
    }

    // The id of the next row; throws for one that is unusable or repeated.
    int check_id(std::string_view id_text) {
        const int id = parse_file_id(id_text, path_);
        if (id != 0 && !seen_.insert(id).second)
            throw invalid_configuration(path_ + ": id " + std::to_string(id) + " given twice");
        return id;
    }

    void add(model row) {
        try {
            row.merge(row);
        } catch (const boost::bad_lexical_cast &) {
            log_message("Configuration table " + path_ + ", row " + std::to_string(row.id) +
                        ": gain, sensitivity or drive level is not a number; kept as read");
        }
        rows_.push_back(std::move(row));
    }

private:
    const std::string &path_;
    std::vector<model> &rows_;
    std::unordered_set<int> seen_;
};

// ---- from a property tree ----

void read_tree_rows(const xml_tree &tree, const std::string &path, std::vector<model> &rows) {
    const auto node = tree.get_child_optional(path);
    if (!node)
        return;
    table_reader reader(path, rows);
    for (const auto &[element, child] : *node) {
        if (is_special_node(element))
            continue;
        const auto id = child.find("id");
        if (id == child.not_found())
            return reader.missing_id();
        const int row_id = reader.check_id(id->second.data());
        model::attribute_list attributes;
        attributes.reserve(child.size());
        for (const auto &[name, value] : child)
            if (!is_special_node(name))
                attributes.emplace_back(name, value.data());
        reader.add(model::from_attributes(row_id, std::move(attributes)));
    }
}

// ---- from the parser's nodes ----

std::string_view name_of(const rx::xml_node<char> *node) {
    return std::string_view(node->name(), node->name_size());
}

const rx::xml_node<char> *first_element(const rx::xml_node<char> *parent, std::string_view name) {
    for (const auto *child = parent->first_node(); child != nullptr; child = child->next_sibling())
        if (child->type() == rx::node_element && name_of(child) == name)
            return child;
    return nullptr;
}

// An element's text as the tree holds it: its text and CDATA pieces joined.
void append_text(const rx::xml_node<char> *element, std::string &text) {
    for (const auto *piece = element->first_node(); piece != nullptr; piece = piece->next_sibling())
        if (piece->type() == rx::node_data || piece->type() == rx::node_cdata)
            text.append(piece->value(), piece->value_size());
}

void read_node_rows(const rx::xml_node<char> *table, const std::string &path,
                    std::vector<model> &rows) {
    table_reader reader(path, rows);
    for (const auto *element = table->first_node(); element != nullptr;
         element = element->next_sibling()) {
        if (element->type() != rx::node_element)
            continue; // comments, text
        const auto *id = first_element(element, "id");
        if (id == nullptr)
            return reader.missing_id();
        std::string id_text;
        append_text(id, id_text);
        const int row_id = reader.check_id(id_text);
        model::attribute_list attributes;
        for (const auto *a = element->first_node(); a != nullptr; a = a->next_sibling()) {
            if (a->type() != rx::node_element)
                continue;
            std::string text;
            append_text(a, text);
            attributes.emplace_back(std::string(name_of(a)), std::move(text));
        }
        reader.add(model::from_attributes(row_id, std::move(attributes)));
    }
}

} // namespace

void load_models(const xml_tree &tree, const std::string &path, std::vector<model> &rows) {
    read_tree_rows(tree, path, rows);
}

configuration_rows read_configuration_text(std::string text,
                                           const std::vector<std::string> &table_names) {
    // Our writer never leaves an empty file; one that is empty was cut short.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw invalid_configuration("the file is empty");
    if (xml_nesting_depth(text) > max_nesting_depth)
        throw invalid_configuration("elements nested too deeply");

    // The document keeps a 64 KiB pool inside itself: too big for a stack.
    auto document = std::make_unique<rx::xml_document<char>>();
    try {
        document->parse<parse_flags>(text.data());
    } catch (const rx::parse_error &e) {
        const auto line = std::count(text.data(), e.where<char>(), '\n') + 1;
        throw invalid_configuration(std::string(e.what()) + " (line " + std::to_string(line) + ")");
    }

    configuration_rows result;
    result.table_names = table_names;
    result.rows.resize(table_names.size());
    const auto *root = first_element(document.get(), configuration_root);
    if (root == nullptr)
        return result;
    for (std::size_t i = 0; i < table_names.size(); ++i) {
        if (table_names[i] == unsaved_table)
            continue;
        if (const auto *table = first_element(root, table_names[i]))
            read_node_rows(table, generic_model::table_path(table_names[i], configuration_root),
                           result.rows[i]);
    }
    return result;
}

configuration_rows read_configuration_file(const std::string &path,
                                           const std::vector<std::string> &table_names) {
    std::string text;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        throw std::system_error(errno, std::generic_category(), path);
    struct stat info {};
    if (::fstat(::fileno(file), &info) == 0 && info.st_size > 0)
        text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t used = std::fread(text.data(), 1, text.size(), file);
    // A file that grew since fstat (or reports no size) is read to its end.
    char buffer[65536];
    std::size_t n = 0;
    text.resize(used);
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    const int error = std::ferror(file) != 0 ? EIO : 0;
    std::fclose(file);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), path);
    try {
        return read_configuration_text(std::move(text), table_names);
    } catch (const invalid_configuration &e) {
        throw invalid_configuration(path + ": " + e.what());
    }
}

namespace {

std::vector<std::string> names_of(const std::vector<generic_model *> &tables) {
    std::vector<std::string> names;
    names.reserve(tables.size());
    for (const generic_model *table : tables)
        names.push_back(table->name());
    return names;
}

} // namespace

configuration_rows read_configuration_text(std::string text,
                                           const std::vector<generic_model *> &tables) {
    return read_configuration_text(std::move(text), names_of(tables));
}

configuration_rows read_configuration_file(const std::string &path,
                                           const std::vector<generic_model *> &tables) {
    return read_configuration_file(path, names_of(tables));
}

} // namespace orv
