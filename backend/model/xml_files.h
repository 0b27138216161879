#pragma once
// Reading and writing XML files with Boost's property tree, for the
// configuration, the example projects and Tesira files.
//
// Every reader trims white space (leading and trailing blanks go, inner runs
// become one blank) and refuses, before parsing, what xml_structure_fault
// finds: a text nested deeper than max_nesting_depth (the parser recurses
// once per level), a DOCTYPE, closing tags that do not match.
#include "backend/model/input_limits.h"

#include <iosfwd>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

namespace orv {

using xml_tree = boost::property_tree::ptree;

// Errors propagate as boost::property_tree::xml_parser_error (also for a
// file that cannot be opened, and for a text refused before parsing).
xml_tree read_xml_file(const std::string &path);
xml_tree read_xml_stream(std::istream &in);
xml_tree read_xml_text(std::string text, const std::string &source_name = "");

// read_xml_file, with any error giving an empty tree.
xml_tree load_xml_file(const std::string &path);

// The XML text of a tree as the configuration writer makes it: the
// declaration with encoding "utf-8" and a line end, then the elements with no
// white space between them.
std::string xml_text(const xml_tree &tree);
// Writes xml_text(tree) over `path` atomically (write_file_atomically).
// False when anything failed; the old file is then unchanged.
bool save_xml_file(const std::string &path, const xml_tree &tree);

// The text of the node at a dotted path; throws ptree_bad_path when absent.
std::string xml_child_value(const xml_tree &tree, const std::string &path);
// The text of the element's XML attribute `name` ("<xmlattr>." + name).
std::string xml_attribute(const xml_tree &tree, const std::string &name);
// True for the key of the node that holds an element's XML attributes.
bool is_xml_attribute_key(const std::string &key);

} // namespace orv
