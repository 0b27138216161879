/*
 * Reads XML text into property trees and writes them back. Every reader ends in read_xml_text,
 * which first asks xml_structure_fault and throws its answer as an xml_parser_error, so the parser
 * never sees a refused text. read_xml_file adds the path as the source name of any error, and
 * load_xml_file turns those errors into an empty tree. Writing goes through xml_text with fixed
 * settings, then write_file_atomically.
 */
#include "backend/model/xml_files.h"

#include "backend/model/xml_structure.h"

#include "common/atomic_file.h"
#include "common/files.h"

#include <sstream>

namespace orv {

namespace pt = boost::property_tree;

namespace {

// An indent count of 0: the writer adds no indentation.
const auto writer_settings = pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8");

} // namespace

xml_tree read_xml_text(std::string text, const std::string &source_name) {
    if (const std::string fault = xml_structure_fault(text); !fault.empty())
        throw pt::xml_parser_error(fault, source_name, 0);
    xml_tree tree;
    std::istringstream in(std::move(text));
    try {
        pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
    } catch (const pt::xml_parser_error &e) {
        // With no source name the parser's error goes on as it is; otherwise it is thrown again
        // naming the source, keeping its message and line.
        if (source_name.empty())
            throw;
        throw pt::xml_parser_error(e.message(), source_name, e.line());
    }
    return tree;
}

xml_tree read_xml_stream(std::istream &in) {
    std::ostringstream text;
    text << in.rdbuf();
    // No source name here, so errors carry the parser's own.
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
