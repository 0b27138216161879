#include "backend/model/configuration_file.h"

#include "backend/model/model_json.h"
#include "common/logger.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/lexical_cast.hpp>

namespace orv {

namespace pt = boost::property_tree;

namespace {

const std::string configuration_root = "configuration";

bool is_special_node(const std::string& key) { return key == "<xmlcomment>" || key == "<xmlattr>"; }

// Decimal digits only, 0..2147483647 (0: numbered anew when assigned).
bool parse_file_id(const std::string& text, int& id) {
    if (text.empty() || text.size() > 10) return false;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > INT_MAX)
        return false;
    id = static_cast<int>(value);
    return true;
}

// The rows under `path`. With `take` the texts are moved out of the tree.
template <typename Tree>
void read_rows(Tree& tree, const std::string& path, std::vector<model>& rows) {
    const auto node = tree.get_child_optional(path);
    if (!node) return;
    std::unordered_set<int> seen;
    for (auto& [element, child] : *node) {
        if (is_special_node(element)) continue;
        const auto id_node = child.find("id");
        if (id_node == child.not_found()) {
            log_message("Configuration table " + path + ": a row without id ends the table");
            break;
        }
        int id = 0;
        if (!parse_file_id(id_node->second.data(), id))
            throw invalid_configuration(path + ": invalid id \"" + id_node->second.data() + "\"");
        if (id != 0 && !seen.insert(id).second)
            throw invalid_configuration(path + ": id " + std::to_string(id) + " given twice");
        model row;
        row.id = id;
        row.reserve(child.size());
        for (auto& [name, value] : child) {
            if (is_special_node(name)) continue;
            if constexpr (std::is_const_v<Tree>)
                row.set(name, value.data());
            else
                row.set(name, std::move(value.data()));
        }
        try {
            row.merge(row);
        } catch (const boost::bad_lexical_cast&) {
            log_message("Configuration table " + path + ", row " + std::to_string(id) +
                        ": gain, sensitivity or drive level is not a number; kept as read");
        }
        rows.push_back(std::move(row));
    }
}

} // namespace

// ---- writing ----

void store_models(const generic_model& table, const std::string& path, xml_tree& tree) {
    const auto dot = path.rfind('.');
    const std::string parent_path = dot == std::string::npos ? std::string() : path.substr(0, dot);
    const std::string element = dot == std::string::npos ? path : path.substr(dot + 1);
    xml_tree* parent = nullptr;
    table.for_each([&](const model& row) {
        if (parent == nullptr) {
            if (auto existing = tree.get_child_optional(parent_path))
                parent = &*existing;
            else
                parent = &tree.put_child(parent_path, xml_tree());
        }
        xml_tree& node = parent->push_back(xml_tree::value_type(element, xml_tree()))->second;
        for (const auto& [name, text] : row.attributes()) {
            if (!attribute_name_is_valid(name) || !attribute_value_is_valid(text)) {
                log_message("Not saving attribute \"" + name + "\" of " + table.name() + " row " +
                            std::to_string(row.id) + ": it could not be read back");
                continue;
            }
            node.push_back(xml_tree::value_type(name, xml_tree(text)));
        }
        return true;
    });
}

xml_tree configuration_tree(const std::vector<const generic_model*>& tables) {
    xml_tree tree;
    for (const generic_model* table : tables) {
        if (table->name() == unsaved_table) continue;
        store_models(*table, generic_model::element_path(table->name(), configuration_root), tree);
    }
    return tree;
}

std::string configuration_text(const std::vector<const generic_model*>& tables) {
    return xml_text(configuration_tree(tables));
}

bool save_configuration_file(const std::string& path,
                             const std::vector<const generic_model*>& tables, durability mode) {
    return write_file_atomically(path, configuration_text(tables), mode);
}

// ---- reading ----

void load_models(const xml_tree& tree, const std::string& path, std::vector<model>& rows) {
    read_rows(tree, path, rows);
}

configuration_rows read_configuration_text(std::string text,
                                           const std::vector<std::string>& table_names) {
    // Our writer never leaves an empty file; one that is empty was cut short.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw invalid_configuration("the file is empty");
    xml_tree tree;
    try {
        tree = read_xml_text(std::move(text));
    } catch (const pt::xml_parser_error& e) {
        throw invalid_configuration(e.what());
    }
    configuration_rows result;
    result.table_names = table_names;
    result.rows.resize(table_names.size());
    for (std::size_t i = 0; i < table_names.size(); ++i) {
        if (table_names[i] == unsaved_table) continue;
        read_rows(tree, generic_model::table_path(table_names[i], configuration_root),
                  result.rows[i]);
    }
    return result;
}

configuration_rows read_configuration_file(const std::string& path,
                                           const std::vector<std::string>& table_names) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::system_error(errno, std::generic_category(), path);
    struct stat info {};
    if (::fstat(::fileno(file), &info) == 0 && info.st_size > 0)
        text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    const int error = std::ferror(file) != 0 ? EIO : 0;
    std::fclose(file);
    if (error != 0) throw std::system_error(error, std::generic_category(), path);
    try {
        return read_configuration_text(std::move(text), table_names);
    } catch (const invalid_configuration& e) {
        throw invalid_configuration(path + ": " + e.what());
    }
}

bool looks_like_configuration(const std::string& text) {
    const auto root = text.find("<configuration");
    const auto settings = text.find("<settings");
    const auto end = text.find("/configuration>");
    return root != std::string::npos && settings != std::string::npos &&
           end != std::string::npos && root < settings && settings < end;
}

std::string move_aside_broken_file(const std::string& path) {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
    const std::string base = path + ".broken-" + stamp;
    for (int attempt = 1; attempt < 100; ++attempt) {
        const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            log_message("Configuration " + path + " could not be loaded; kept as " + target);
            return target;
        }
        if (errno != EEXIST) break;
    }
    log_message("Configuration " + path + " could not be loaded nor moved aside");
    return "";
}

} // namespace orv
