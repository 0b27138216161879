// XML helpers: the structure check that protects the parser, and the small
// accessors of the examples and Tesira readers.
#include "backend/model/xml_files.h"
#include "backend/model/xml_structure.h"
#include "tests/model/deep_xml.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

namespace pt = boost::property_tree;

TEST(XmlStructure, FollowsTheParsersReading) {
    // levels_allowed and closing together make exactly max_nesting_depth nested elements, the
    // deepest the check accepts. Wrapping them in one more element, as the first refused case
    // does, goes one level past the bound.
    const std::string levels_allowed = tovo_test::opening_tags(orv::max_nesting_depth);
    std::string closing;
    for (int i = 0; i < orv::max_nesting_depth; ++i)
        closing += "</a>";
    // Each accepted text must give an empty fault string. The empty text is among them, so a text
    // holding no element at all passes this check.
    const char *accepted[] = {
        "<a><b><c/></b></a>",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a><!-- <b><c> --><![CDATA[<d><e>]]></a>",
        "<a x=\"<b>\" y='>' z = \"'\"><c></c><c ></c><?pi <d>?></a><!-- after -->",
        // The parser takes a quote, '<' or '=' into an element name.
        "<\"><a\"b/></\">",
        "<a<b></a<b>",
        "",
    };
    for (const char *text : accepted)
        EXPECT_EQ(orv::xml_structure_fault(text), "") << text;
    EXPECT_EQ(orv::xml_structure_fault(levels_allowed + closing), "");

    const std::pair<std::string, const char *> refused[] = {
        {"<r>" + levels_allowed + closing + "</r>", "elements nested too deeply (line 1)"},
        {"<a>\n<b>\n</a>", "a closing tag does not name the element it closes (line 3)"},
        {"<a></a></b>", "expected an element name (line 1)"},
        {"<!DOCTYPE a><a/>", "a DOCTYPE or another declaration is not accepted (line 1)"},
        {"<a><!X [ ></a>", "a DOCTYPE or another declaration is not accepted (line 1)"},
        {"<a><!-- x </a>", "a comment is not closed (line 1)"},
        {"<a><![CDATA[ x </a>", "a CDATA section is not closed (line 1)"},
        {"<a><?x </a>", "a processing instruction is not closed (line 1)"},
        {"<a><b>", "an element is not closed before the end (line 1)"},
        {"<a x></a>", "expected '=' after an attribute name (line 1)"},
        {"<a x=1></a>", "expected a quoted attribute value (line 1)"},
        {"<a x='1></a>", "an attribute value is not closed (line 1)"},
        {"<a/ >", "expected '>' (line 1)"},
        {"text <a/>", "text outside an element (line 1)"},
        {std::string("<a>\0</a>", 8), "the text holds a NUL byte"},
    };
    // The NUL case is built with an explicit length of 8 so that the byte after "<a>" is kept, and
    // its fault names no line.
    for (const auto &[text, fault] : refused)
        EXPECT_EQ(orv::xml_structure_fault(text), fault) << text;
}

// 100,000 openings lie far past max_nesting_depth. Every read form must throw the parser's own
// xml_parser_error, including when the depth follows a declaration or a comment.
TEST(XmlFiles, DeepTextsAreRefusedBeforeParsing) {
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    EXPECT_THROW(orv::read_xml_text(deep), pt::xml_parser_error);
    // Hidden behind a node the parser skips only to its first '>'.
    EXPECT_THROW(orv::read_xml_text("<r><!X [ >" + deep), pt::xml_parser_error);
    EXPECT_THROW(orv::read_xml_text("<r><!-- a -->" + deep), pt::xml_parser_error);
    // The stream reader is checked on its own, since it takes its input from a stream rather than
    // a string.
    std::istringstream in(deep);
    EXPECT_THROW(orv::read_xml_stream(in), pt::xml_parser_error);
    std::string fine;
    for (int i = 0; i < orv::max_nesting_depth; ++i)
        fine += "<a>";
    for (int i = 0; i < orv::max_nesting_depth; ++i)
        fine += "</a>";
    // The same element balanced at exactly max_nesting_depth levels must still read, so the bound
    // is inclusive.
    EXPECT_NO_THROW(orv::read_xml_text(fine));
}

TEST(XmlFiles, NestingThatFoolsANaiveScanIsRefusedBeforeParsing) {
    // deep_xml_forms pairs each form's name with its text, and the name is streamed so that a
    // failure shows which form got through.
    for (const auto &[form, text] : tovo_test::deep_xml_forms())
        EXPECT_THROW(orv::read_xml_text(text), pt::xml_parser_error) << form;
}

TEST(XmlFiles, ClosingTagsMustCloseTheirOwnElement) {
    const char *refused[] = {
        "<a><b></a></b>",
        "<a><b></b></c>",
        "<a></a ></b>",
        "<a><b></B></a>",
        "<a><!DOCTYPE a [<!ELEMENT a ANY>]></a>",
        "<!DOCTYPE a><a/>",
        "<a><!ELEMENT x></a>",
    };
    for (const char *text : refused)
        EXPECT_THROW(orv::read_xml_text(text), pt::xml_parser_error) << text;
    // A quoted '>' and a quoted "</b>" inside attribute values, and a space before '>' in a
    // closing tag, must not count as tags. The attribute keeps its text as written.
    const auto tree = orv::read_xml_text("<a><b x='>' y=\"</b>\"></b ><c/></a>");
    EXPECT_EQ(orv::xml_attribute(tree.get_child("a.b"), "y"), "</b>");
}

TEST(XmlFiles, AccessorsAndErrors) {
    const auto tree = orv::read_xml_text(
        "<System><Frame card=\"Tesira slave\"><name> A  B </name></Frame></System>");
    // The value loses its outer spaces and its inner run of spaces shrinks to one: " A  B " gives
    // "A B".
    EXPECT_EQ(orv::xml_child_value(tree, "System.Frame.name"), "A B");
    EXPECT_EQ(orv::xml_attribute(tree.get_child("System.Frame"), "card"), "Tesira slave");
    // A missing path and a missing attribute both throw ptree_bad_path rather than giving an empty
    // string.
    EXPECT_THROW(orv::xml_child_value(tree, "System.Nope"), pt::ptree_bad_path);
    EXPECT_THROW(orv::xml_attribute(tree, "card"), pt::ptree_bad_path);
    // Only the exact key "<xmlattr>" counts as the attribute key.
    EXPECT_TRUE(orv::is_xml_attribute_key("<xmlattr>"));
    EXPECT_FALSE(orv::is_xml_attribute_key("xmlattr"));
    // A file that cannot be read throws from read_xml_file, while load_xml_file answers an empty
    // tree instead.
    EXPECT_THROW(orv::read_xml_file("/nonexistent/file.xml"), pt::xml_parser_error);
    EXPECT_TRUE(orv::load_xml_file("/nonexistent/file.xml").empty());
}

} // namespace
