#include "backend/model/configuration_file.h"

#include "backend/model/model_json.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/strings.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace orv {

namespace {

const std::string configuration_root = "configuration";

// An attribute that XML cannot carry (a name that is not an XML name, a value
// with a character outside XML 1.0) is left out and logged rather than
// spoiling the whole file: every save is well-formed XML.
bool writable(const std::string &table, const model &row, const std::string &name,
              const std::string &text) {
    if (attribute_name_is_valid(name) && attribute_value_is_valid(text))
        return true;
    log_message("Not saving attribute \"" + log_excerpt(name) + "\" of " + table + " row " +
                std::to_string(row.id) + ": XML cannot carry it");
    return false;
}

void append_tag(std::string &out, const char *open, const std::string &name, const char *close) {
    out += open;
    out += name;
    out += close;
}

// As Boost's writer escapes element text: the five markup characters as
// entities, and a text of blanks only with its first blank as "&#32;" so that
// trimming on reading keeps it.
void append_escaped(std::string &out, const std::string &text) {
    if (text.find_first_not_of(' ') == std::string::npos) {
        out += "&#32;";
        out.append(text.size() - 1, ' ');
        return;
    }
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char *entity = nullptr;
        switch (text[i]) {
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '&':
            entity = "&amp;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '\'':
            entity = "&apos;";
            break;
        default:
            continue;
        }
        out.append(text, plain_from, i - plain_from);
        out += entity;
        plain_from = i + 1;
    }
    out.append(text, plain_from, std::string::npos);
}

} // namespace

// ---- writing ----

void store_models(const generic_model &table, const std::string &path, xml_tree &tree) {
    const auto dot = path.rfind('.');
    const std::string parent_path = dot == std::string::npos ? std::string() : path.substr(0, dot);
    const std::string element = dot == std::string::npos ? path : path.substr(dot + 1);
    xml_tree *parent = nullptr;
    table.for_each([&](const model &row) {
        if (parent == nullptr) {
            if (auto existing = tree.get_child_optional(parent_path))
                parent = &*existing;
            else
                parent = &tree.put_child(parent_path, xml_tree());
        }
        xml_tree &node = parent->push_back(xml_tree::value_type(element, xml_tree()))->second;
        for (const auto &[name, text] : row.attributes())
            if (writable(table.name(), row, name, text))
                node.push_back(xml_tree::value_type(name, xml_tree(text)));
        return true;
    });
}

xml_tree configuration_tree(const std::vector<const generic_model *> &tables) {
    xml_tree tree;
    for (const generic_model *table : tables) {
        if (table->name() == unsaved_table)
            continue;
        store_models(*table, generic_model::element_path(table->name(), configuration_root), tree);
    }
    return tree;
}

namespace {

// Writes the configuration into `out`, handing it to `flush` (when given)
// whenever it has grown past a few pages, so that a save streams through a
// small buffer instead of holding the whole text.
void write_configuration(const std::vector<const generic_model *> &tables, std::string &out,
                         const std::function<void(std::string &)> &flush) {
    constexpr std::size_t flush_size = 64 * 1024;
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    bool root_open = false;
    for (const generic_model *table : tables) {
        const std::string &name = table->name();
        if (name == unsaved_table)
            continue;
        const std::string element = name.empty() ? name : name.substr(0, name.size() - 1);
        bool table_open = false;
        table->for_each([&](const model &row) {
            if (!root_open)
                out += "<configuration>", root_open = true;
            if (!table_open)
                append_tag(out, "<", name, ">"), table_open = true;
            const std::size_t row_start = out.size();
            append_tag(out, "<", element, ">");
            bool any = false;
            for (const auto &[attribute, text] : row.attributes()) {
                if (!writable(name, row, attribute, text))
                    continue;
                any = true;
                if (text.empty()) {
                    append_tag(out, "<", attribute, "/>");
                    continue;
                }
                append_tag(out, "<", attribute, ">");
                append_escaped(out, text);
                append_tag(out, "</", attribute, ">");
            }
            if (any)
                append_tag(out, "</", element, ">");
            else
                out.resize(row_start), append_tag(out, "<", element, "/>");
            if (flush && out.size() >= flush_size)
                flush(out);
            return true;
        });
        if (table_open)
            append_tag(out, "</", name, ">");
    }
    if (root_open)
        out += "</configuration>";
    if (flush)
        flush(out);
}

} // namespace

// Written directly rather than through a property tree: a project of a few
// thousand rows would otherwise be copied into some hundred thousand tree
// nodes first. The bytes are those of Boost's writer with the configuration
// settings (the tests hold the two side by side).
std::string configuration_text(const std::vector<const generic_model *> &tables) {
    std::string out;
    write_configuration(tables, out, nullptr);
    return out;
}

bool save_configuration_file(const std::string &path,
                             const std::vector<const generic_model *> &tables, durability mode) {
    atomic_file_writer file(path);
    std::string buffer;
    buffer.reserve(80 * 1024);
    write_configuration(tables, buffer, [&file](std::string &full) {
        file.write(full);
        full.clear();
    });
    return file.commit(mode);
}

namespace {

std::vector<const generic_model *> read_only(const std::vector<generic_model *> &tables) {
    return std::vector<const generic_model *>(tables.begin(), tables.end());
}

} // namespace

std::string configuration_text(const std::vector<generic_model *> &tables) {
    return configuration_text(read_only(tables));
}

bool save_configuration_file(const std::string &path, const std::vector<generic_model *> &tables,
                             durability mode) {
    return save_configuration_file(path, read_only(tables), mode);
}

bool looks_like_configuration(const std::string &text) {
    const auto root = text.find("<configuration");
    const auto settings = text.find("<settings");
    const auto end = text.find("/configuration>");
    return root != std::string::npos && settings != std::string::npos && end != std::string::npos &&
           root < settings && settings < end;
}

namespace {

std::string broken_name_base(const std::string &path) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
    return path + ".broken-" + stamp;
}

// Tries "<base>", "<base>-2", ... with `keep` until one is free; never
// replaces an earlier copy. The name kept, or "".
template <typename Keep> std::string keep_under_free_name(const std::string &path, Keep keep) {
    const std::string base = broken_name_base(path);
    for (int attempt = 1; attempt < 100; ++attempt) {
        const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (keep(target))
            return target;
        if (errno != EEXIST)
            break;
    }
    return "";
}

} // namespace

std::string move_aside_broken_file(const std::string &path) {
    const std::string kept = keep_under_free_name(path, [&path](const std::string &target) {
        return ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
    });
    if (kept.empty())
        log_message("Configuration " + path + " could not be loaded nor moved aside");
    else
        log_message("Configuration " + path + " could not be loaded; kept as " + kept);
    return kept;
}

std::string copy_aside_incomplete_file(const std::string &path) {
    const std::string kept = keep_under_free_name(path, [&path](const std::string &target) {
        // Made first with O_EXCL, so an earlier copy is never replaced.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        ::close(fd);
        if (copy_file(path, target))
            return true;
        ::unlink(target.c_str());
        errno = EIO;
        return false;
    });
    if (kept.empty())
        log_message("Configuration " + path + " loads only in part and could not be copied aside");
    else
        log_message("Configuration " + path + " loads only in part; a copy is kept as " + kept);
    return kept;
}

} // namespace orv
