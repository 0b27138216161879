#include "backend/model/xml_files.h"

#include "common/atomic_file.h"
#include "common/files.h"

#include <sstream>

namespace orv {

namespace pt = boost::property_tree;

namespace {

const auto writer_settings = pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8");

} // namespace

int xml_nesting_depth(std::string_view t) {
    int depth = 0;
    int deepest = 0;
    std::size_t i = 0;
    const std::size_t n = t.size();
    auto skip_past = [&](std::size_t from, std::string_view end) {
        const std::size_t at = t.find(end, from);
        return at == std::string_view::npos ? n : at + end.size();
    };
    while (i < n) {
        const std::size_t lt = t.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= n)
            break;
        const std::string_view rest = t.substr(lt);
        if (rest.starts_with("<!--")) {
            i = skip_past(lt + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skip_past(lt + 9, "]]>");
        } else if (rest[1] == '?') {
            i = skip_past(lt + 2, "?>");
        } else if (rest.starts_with("<!DOCTYPE")) {
            // Its internal subset may hold '>' between brackets; the parser
            // skips the whole declaration.
            std::size_t j = lt + 2;
            for (int brackets = 0; j < n; ++j) {
                if (t[j] == '[')
                    ++brackets;
                else if (t[j] == ']')
                    --brackets;
                else if (t[j] == '>' && brackets <= 0)
                    break;
            }
            i = j + 1;
        } else if (rest[1] == '!') {
            // Any other "<!" node is skipped to its first '>', brackets or not.
            i = skip_past(lt + 2, ">");
        } else if (rest[1] == '/') {
            if (depth > 0)
                --depth;
            i = lt + 2;
        } else {
            std::size_t j = lt + 1;
            for (char quote = 0; j < n; ++j) {
                const char c = t[j];
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= n)
                break;
            if (t[j - 1] != '/' && ++depth > deepest)
                deepest = depth;
            i = j + 1;
        }
    }
    return deepest;
}

xml_tree read_xml_text(std::string text, const std::string &source_name) {
    if (xml_nesting_depth(text) > max_nesting_depth)
        throw pt::xml_parser_error("elements nested too deeply", source_name, 0);
    xml_tree tree;
    std::istringstream in(std::move(text));
    try {
        pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
    } catch (const pt::xml_parser_error &e) {
        if (source_name.empty())
            throw;
        throw pt::xml_parser_error(e.message(), source_name, e.line());
    }
    return tree;
}

xml_tree read_xml_stream(std::istream &in) {
    std::ostringstream text;
    text << in.rdbuf();
    return read_xml_text(std::move(text).str());
}

xml_tree read_xml_file(const std::string &path) {
    std::string text;
    if (!read_whole_file(path, text))
        throw pt::xml_parser_error("cannot open file", path, 0);
    return read_xml_text(std::move(text), path);
}

xml_tree load_xml_file(const std::string &path) {
    try {
        return read_xml_file(path);
    } catch (const pt::xml_parser_error &) {
        return xml_tree();
    }
}

std::string xml_text(const xml_tree &tree) {
    std::ostringstream out;
    pt::write_xml(out, tree, writer_settings);
    return std::move(out).str();
}

bool save_xml_file(const std::string &path, const xml_tree &tree) {
    return write_file_atomically(path, xml_text(tree));
}

std::string xml_child_value(const xml_tree &tree, const std::string &path) {
    return tree.get_child(path).data();
}

std::string xml_attribute(const xml_tree &tree, const std::string &name) {
    return xml_child_value(tree, "<xmlattr>." + name);
}

bool is_xml_attribute_key(const std::string &key) {
    return key == "<xmlattr>";
}

} // namespace orv
