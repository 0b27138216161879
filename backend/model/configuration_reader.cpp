// Reading a configuration text back into rows.
//
// The text is parsed in place with RapidXml, the parser Boost's property tree
// reads XML with (Debian's librapidxml-dev offers it on its own), with the
// flags Boost's read_xml uses for trim_whitespace, and the rows are taken
// straight from its nodes: building the property tree first would allocate a
// node per attribute only to copy it once more, and would double the time a
// large project takes to load. What a row holds is what load_models makes of
// read_xml's tree (the tests hold the two side by side).
//
// Whatever would load only as an empty or a different project is refused
// (invalid_configuration), so that the caller keeps the file aside before
// anything can be saved over it: NUL bytes (the parser stops at the first
// one, and XML cannot carry them), another root element, more than one root,
// text that does not parse or that the parser would misread (a DOCTYPE,
// closing tags that name other elements, nesting too deep), and ids that are
// unusable or repeated.
#include "backend/model/configuration_file.h"
#include "backend/model/xml_structure.h"

#include "common/files.h"
#include "common/logger.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <boost/lexical_cast.hpp>
#include <rapidxml/rapidxml.hpp>

namespace orv {

namespace rx = rapidxml;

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

// False when a row without id ended the table.
bool read_node_rows(const rx::xml_node<char> *table, const std::string &path,
                    std::vector<model> &rows) {
    table_reader reader(path, rows);
    for (const auto *element = table->first_node(); element != nullptr;
         element = element->next_sibling()) {
        if (element->type() != rx::node_element)
            continue; // comments, text
        const auto *id = first_element(element, "id");
        if (id == nullptr) {
            reader.missing_id();
            return false;
        }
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
    return true;
}

// The document must hold one `configuration` element and nothing else, or
// nothing at all (a project without rows is the declaration alone).
const rx::xml_node<char> *configuration_element(const rx::xml_document<char> &document) {
    const rx::xml_node<char> *root = nullptr;
    for (const auto *node = document.first_node(); node != nullptr; node = node->next_sibling()) {
        if (node->type() != rx::node_element)
            continue; // comments
        if (name_of(node) != configuration_root)
            throw invalid_configuration("the root element is <" + std::string(name_of(node)) +
                                        ">, not <" + configuration_root + ">");
        if (root != nullptr)
            throw invalid_configuration("more than one root element");
        root = node;
    }
    return root;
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
    if (text.find('\0') != std::string::npos)
        throw invalid_configuration("the file holds NUL bytes");
    // Before the parser, which recurses once per level: a deep text would
    // overflow the stack at every start.
    if (const std::string fault = xml_structure_fault(text); !fault.empty())
        throw invalid_configuration(fault);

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
    const auto *root = configuration_element(*document);
    if (root == nullptr)
        return result;
    for (std::size_t i = 0; i < table_names.size(); ++i) {
        if (table_names[i] == unsaved_table)
            continue;
        const auto *table = first_element(root, table_names[i]);
        if (table != nullptr &&
            !read_node_rows(table, generic_model::table_path(table_names[i], configuration_root),
                            result.rows[i]))
            result.cut_short.push_back(table_names[i]);
    }
    return result;
}

configuration_rows read_configuration_file(const std::string &path,
                                           const std::vector<std::string> &table_names) {
    std::string text;
    if (!read_whole_file(path, text))
        throw std::system_error(errno, std::generic_category(), path);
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
