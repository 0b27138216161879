// XML helpers: the nesting limit that protects the parser, and the small
// accessors of the examples and Tesira readers.
#include "backend/model/xml_files.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

namespace pt = boost::property_tree;

TEST(XmlNestingDepth, CountsElementsOnly) {
    const std::pair<const char *, int> cases[] = {
        {"<a><b><c/></b></a>", 2},
        {"<?xml version=\"1.0\"?><a><!-- <b><c> --><![CDATA[<d><e>]]></a>", 1},
        {"<!DOCTYPE a [<!ELEMENT a ANY>]><a x=\"<b>\" y='>'><c></c><c></c></a>", 2},
        {"</a></a></a><b><c></c></b>", 2},
        {"<!X [ ><a><b></b></a> ]>", 2},
        {"text only", 0},
    };
    for (const auto &[text, depth] : cases)
        EXPECT_EQ(orv::xml_nesting_depth(text), depth) << text;
}

TEST(XmlFiles, DeepTextsAreRefusedBeforeParsing) {
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    EXPECT_THROW(orv::read_xml_text(deep), pt::xml_parser_error);
    // Hidden behind a node the parser skips only to its first '>'.
    EXPECT_THROW(orv::read_xml_text("<r><!X [ >" + deep), pt::xml_parser_error);
    EXPECT_THROW(orv::read_xml_text("<r><!-- a -->" + deep), pt::xml_parser_error);
    std::istringstream in(deep);
    EXPECT_THROW(orv::read_xml_stream(in), pt::xml_parser_error);
    std::string fine;
    for (int i = 0; i < orv::max_nesting_depth; ++i)
        fine += "<a>";
    for (int i = 0; i < orv::max_nesting_depth; ++i)
        fine += "</a>";
    EXPECT_NO_THROW(orv::read_xml_text(fine));
}

TEST(XmlFiles, AccessorsAndErrors) {
    const auto tree = orv::read_xml_text(
        "<System><Frame card=\"Tesira slave\"><name> A  B </name></Frame></System>");
    EXPECT_EQ(orv::xml_child_value(tree, "System.Frame.name"), "A B");
    EXPECT_EQ(orv::xml_attribute(tree.get_child("System.Frame"), "card"), "Tesira slave");
    EXPECT_THROW(orv::xml_child_value(tree, "System.Nope"), pt::ptree_bad_path);
    EXPECT_THROW(orv::xml_attribute(tree, "card"), pt::ptree_bad_path);
    EXPECT_TRUE(orv::is_xml_attribute_key("<xmlattr>"));
    EXPECT_FALSE(orv::is_xml_attribute_key("xmlattr"));
    EXPECT_THROW(orv::read_xml_file("/nonexistent/file.xml"), pt::xml_parser_error);
    EXPECT_TRUE(orv::load_xml_file("/nonexistent/file.xml").empty());
}

} // namespace
