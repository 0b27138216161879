/*
 * Turns the tables into the configuration file's element tree and reads rows back out of such a
 * tree. Writing walks each table's rows and adds one element per attribute. The root element is
 * created only when the first table with rows appears, so tables that are all empty give an empty
 * tree. Reading finds each table's element under the root by the table's full name and returns the
 * rows of every table in the given order, checking their ids.
 */
#include "backend/service/configuration_tree.h"

#include "backend/model/model_json.h"

#include <charconv>
#include <climits>
#include <string>
#include <unordered_set>

namespace orv {

namespace {

constexpr const char* root_name = "configuration";

// What a row element's `id` holds: decimal digits, at most 2147483647. Zero
// is "no number yet" and the table numbers the row.
int parse_row_id(const std::string& text) {
    // from_chars would accept a leading minus, so '-' is refused on its own. Examples: "12a" stops
    // before 'a' and throws, and "2147483648" parses but is above INT_MAX and throws.
    long long value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || error != std::errc() ||
        end != text.data() + text.size() || value > INT_MAX)
        throw invalid_model_id();
    return static_cast<int>(value);
}

std::vector<model> read_rows(const xml_tree& table_node) {
    std::vector<model> rows;
    std::unordered_set<int> seen;
    for (const auto& [element_name, row_node] : table_node) {
        const auto id_node = row_node.get_child_optional("id");
        if (!id_node)
            break; // a row without id ends the table, as it always has
        const int id = parse_row_id(id_node->data());
        // Only ids other than zero are checked, so several rows with id 0 are all kept and
        // numbered later.
        if (id != 0 && !seen.insert(id).second)
            throw duplicate_model_id();
        model row(id);
        set_attributes_from_tree(row_node, row);
        row.merge(row);
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

xml_tree configuration_tree(const std::vector<generic_model*>& tables) {
    xml_tree tree;
    xml_tree* root = nullptr;
    for (const generic_model* table : tables) {
        const std::string& table_name = table->name();
        // The row element is the table name without its last letter, so "frames" gives "frame".
        const std::string row_name = table_name.substr(0, table_name.size() - 1);
        xml_tree table_node;
        table->for_each([&](const model& row) {
            xml_tree& row_node = table_node.push_back({row_name, xml_tree()})->second;
            for (const auto& [name, text] : row.attributes())
                row_node.push_back({name, xml_tree(text)});
            return true;
        });
        if (table_node.empty())
            continue;
        // Creating the root lazily means a project with no rows at all leaves no root element.
        if (!root)
            root = &tree.push_back({root_name, xml_tree()})->second;
        root->push_back({table_name, std::move(table_node)});
    }
    return tree;
}

table_rows read_configuration_tree(const xml_tree& tree, const std::vector<generic_model*>& tables) {
    table_rows result(tables.size());
    const auto root = tree.get_child_optional(root_name);
    // Without a root, every table gets an empty row list.
    if (!root)
        return result;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        // The '\0' separator makes the whole table name a single step, so a '.' in a name is not
        // taken as a path.
        const auto table_node = root->get_child_optional(xml_tree::path_type(tables[i]->name(), '\0'));
        if (table_node)
            result[i] = read_rows(*table_node);
    }
    return result;
}

} // namespace orv
