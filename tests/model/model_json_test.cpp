// Rows as JSON: the bytes the pages receive, and what is taken from a body.
#include "backend/model/model_json.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace {

using orv::model;

// as_json prints every value as a JSON string, the id included, indented by four spaces and ending
// in a newline; a row with no attributes prints an empty object on two lines.
TEST(ModelJson, RowIsAPrettyObjectOfStrings) {
    model row(3);
    row.set("name", "amp");
    EXPECT_EQ(orv::as_json(row), "{\n    \"id\": \"3\",\n    \"name\": \"amp\"\n}\n");
    EXPECT_EQ(orv::as_json(model()), "{\n}\n");
}

// A dot in a name stays part of the key rather than opening a nested object, so "a" and "a.b"
// print side by side.
TEST(ModelJson, NamesWithDotsAreNotSplitIntoObjects) {
    model row;
    row.set("a", "1");
    row.set("a.b", "2");
    EXPECT_EQ(orv::as_json(row), "{\n    \"a\": \"1\",\n    \"a.b\": \"2\"\n}\n");
}

// Each row's text already ends in a newline, so the separating comma lands at the start of the
// next line; an empty list is "[]" with no newline.
TEST(ModelJson, ListPutsTheCommaAfterEachRowsLineEnd) {
    EXPECT_EQ(orv::models_as_json({}), "[]");
    EXPECT_EQ(orv::models_as_json({model(1), model(2)}),
              "[{\n    \"id\": \"1\"\n}\n,{\n    \"id\": \"2\"\n}\n]");
}

TEST(ModelJson, TextsAreEscapedAndUtf8PassesThrough) {
    model row;
    row.set("t", "a\"b\\c/\n\x01 M\xc3\xbcller");
    EXPECT_EQ(orv::as_json(row), "{\n    \"t\": \"a\\\"b\\\\c\\/\\n\\u0001 M\xc3\xbcller\"\n}\n");
}

// id is taken from the "id" member, number or string, and stays in the row as an attribute. Other
// members keep their text from the body, so 1.50 stays "1.50" and null becomes "null". A repeated
// name keeps its last value, and escapes, surrogate pairs included, come out as UTF-8.
TEST(ModelJson, RowFromJsonBody) {
    struct json_case {
        const char *body;
        int id;
        std::vector<std::pair<const char *, const char *>> attributes;
    };
    const json_case cases[] = {
        {"{\"name\":\"x\"}", 0, {{"name", "x"}}},
        {"{\"id\":5}", 5, {{"id", "5"}}},
        {"{\"id\":\"0\"}", 0, {{"id", "0"}}},
        {" {}\n", 0, {}},
        {"{\"t\":\"tab\\t lf\\n cr\\r \\u00e9 \\ud83d\\ude00\"}",
         0,
         {{"t", "tab\t lf\n cr\r \xc3\xa9 \xf0\x9f\x98\x80"}}},
        {"{\"n\":1.50,\"t\":true,\"z\":null}", 0, {{"n", "1.50"}, {"t", "true"}, {"z", "null"}}},
        {"{\"k\":\"1\",\"k\":\"2\"}", 0, {{"k", "2"}}},
        {"{\"u\":\"M\\u00fcller\"}", 0, {{"u", "M\xc3\xbcller"}}},
    };
    for (const auto &c : cases) {
        const model row = orv::model_from_json(c.body);
        EXPECT_EQ(row.id, c.id) << c.body;
        // Checking size first proves no attribute beyond the listed ones was taken.
        EXPECT_EQ(row.size(), c.attributes.size()) << c.body;
        for (const auto &[k, v] : c.attributes)
            EXPECT_EQ(row.get_string_or(k, "<none>"), v) << c.body;
    }
}

// Each refused body must throw orv::bad_row. That covers anything but one flat object, names the
// configuration file cannot hold, text XML 1.0 cannot carry or bytes that are not UTF-8, and ids
// outside 1..2147483647. The last line pins the top id as accepted.
TEST(ModelJson, BodiesThatAreNotAFlatObjectOrCouldNotBeSavedAreRefused) {
    const char utf16[] = "\xff\xfe{\0\"\0a\0\"\0:\0\"\0b\0\"\0}\0";
    // sizeof counts the literal's closing NUL, so one is subtracted; the length constructor keeps
    // the embedded NUL bytes that a C string would stop at.
    const std::string utf16_object(utf16, sizeof utf16 - 1);
    // 100 nested arrays, used below as a member value, to refuse deep nesting.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::string refused[] = {
        // not one JSON object
        "",
        "not json",
        "{",
        "null",
        "[1,2",
        "[1]",
        "\"x\"",
        "5",
        utf16_object, // UTF-16
        // nested values would be stored as ""
        "{\"a\":{\"b\":1}}",
        "{\"c\":[1,2]}",
        "{\"e\":{}}",
        "{\"a\":" + deep + "}",
        // names the configuration file cannot hold
        "{\"a.b\":\"1\"}",
        "{\"a b\":\"1\"}",
        "{\"1a\":\"1\"}",
        "{\"\":\"1\"}",
        "{\"\xff\":\"1\"}",
        // characters XML 1.0 cannot carry, and bytes that are not UTF-8
        "{\"n\":\"a\\u0000b\"}",
        "{\"n\":\"\\u001b[0m\"}",
        "{\"n\":\"\\u0001\"}",
        "{\"n\":\"\\ufffe\"}",
        "{\"n\":\"\\uffff\"}",
        "{\"n\":\"\\ud800\"}",
        "{\"n\":\"\x1b\"}",
        "{\"n\":\"\xc3\"}",
        "{\"n\":\"\xc0\xaf\"}",
        "{\"n\":\"\xed\xa0\x80\"}",
        "{\"n\":\"\xef\xbf\xbe\"}",
        "{\"n\":\"\xf4\x90\x80\x80\"}",
        // ids outside 1..2147483647 (0 means "none")
        "{\"id\":\"x\"}",
        "{\"id\":\"-1\"}",
        "{\"id\":\"2147483648\"}",
        "{\"id\":\"4294967297\"}",
        "{\"id\":1.5}",
    };
    for (const auto &body : refused)
        EXPECT_THROW(orv::model_from_json(body), orv::bad_row) << body;
    EXPECT_EQ(orv::model_from_json("{\"id\":\"2147483647\"}").id, 2147483647);
}

// Brackets inside a string, and an escaped quote there, do not count; "[[{}],[]]" reaches depth 3
// and a bare number 0.
TEST(ModelJson, NestingDepthIgnoresBracketsInStrings) {
    EXPECT_EQ(orv::json_nesting_depth("{\"a\":\"[[[{\\\"\"}"), 1);
    EXPECT_EQ(orv::json_nesting_depth("[[{}],[]]"), 3);
    EXPECT_EQ(orv::json_nesting_depth("5"), 0);
}

// Accepted names include underscore, hyphen, digits after the first character and multibyte UTF-8
// letters. Refused are the empty name, a leading digit or hyphen, the characters . space / : = <
// and >, and bytes that are not valid UTF-8.
TEST(ModelJson, AttributeNames) {
    for (const char *good : {"gain", "_x", "mon_frame-status", "M\xc3\xbc", "x1",
                             "a\xc2\xb7"
                             "b",
                             "\xe4\xb8\xad", "\xf0\x90\x80\x80"})
        EXPECT_TRUE(orv::attribute_name_is_valid(good)) << good;
    for (const char *bad :
         {"", "a.b", "a b", "1x", "-x", "<xmlattr>", "a/b", "a:b", "a=b", "\xc3\x97", "a\xc3\x97",
          "\xc2\xb7"
          "a",
          "\xff", "a\xc3", "\xef\xbf\xbe", "\xcc\x80x"})
        EXPECT_FALSE(orv::attribute_name_is_valid(bad)) << bad;
}

// The labelled code points are edges that must pass; tab, line feed and carriage return are the
// only control characters in the accepted list.
TEST(ModelJson, AttributeValuesAreWhatXmlCanCarry) {
    const std::string good[] = {"",
                                "plain",
                                "tab\tlf\ncr\r",
                                "M\xc3\xbc",
                                "\xed\x9f\xbf",      // U+D7FF
                                "\xee\x80\x80",      // U+E000
                                "\xef\xbf\xbd",      // U+FFFD
                                "\xf4\x8f\xbf\xbf"}; // U+10FFFF
    for (const auto &text : good)
        EXPECT_TRUE(orv::attribute_value_is_valid(text)) << text;
    // Refused are NUL and other control bytes, U+FFFE and U+FFFF, surrogates, overlong forms,
    // values above U+10FFFF, stray continuation or lone high bytes, and a sequence cut short.
    const std::string bad[] = {std::string(1, '\0'),
                               "\x01",
                               "esc\x1b",
                               "\x1f",
                               "\xef\xbf\xbe",     // U+FFFE
                               "\xef\xbf\xbf",     // U+FFFF
                               "\xed\xa0\x80",     // a surrogate
                               "\xc0\x80",         // an overlong NUL
                               "\xe0\x80\xaf",     // an overlong "/"
                               "\xf4\x90\x80\x80", // above U+10FFFF
                               "\xfc\x80\x80\x80\x80\x80",
                               "\x80",
                               "M\xfcller",
                               "cut\xe2\x82"};
    for (const auto &text : bad)
        EXPECT_FALSE(orv::attribute_value_is_valid(text)) << text;
}

// log_model writes the row as JSON with the password value replaced by ***, and the other values
// as they are.
TEST(ModelJson, LoggedRowsHideThePassword) {
    tovo_test::log_capture log;
    model row(2);
    row.set("method", "login");
    row.set("password", "secret");
    orv::log_model(row);
    EXPECT_TRUE(log.contains("\"password\": \"***\"")) << log.text();
    EXPECT_FALSE(log.contains("secret"));
    EXPECT_TRUE(log.contains("\"method\": \"login\""));
}

// The newline stays escaped inside the JSON string, so no forged line starts. The 1 MiB value is
// cut so the whole text stays within 2080 bytes, marked by "... (".
TEST(ModelJson, LoggedRowsAreCutAndForgeNoLine) {
    model row(2);
    row.set("name", "a\nFAKE LOG LINE");
    row.set("big", std::string(1 << 20, 'x'));
    const std::string logged = orv::row_log_text(row);
    EXPECT_NE(logged.find("\"a\\nFAKE LOG LINE\""), std::string::npos) << logged.substr(0, 200);
    EXPECT_EQ(logged.find("\nFAKE"), std::string::npos);
    EXPECT_LE(logged.size(), 2048u + 32u);
    EXPECT_NE(logged.find("... ("), std::string::npos);
}

// logged_value hides only the value named password and escapes a newline. It cuts at 2048 bytes
// and then gives the full length in bytes.
TEST(ModelJson, LoggedValuesHideThePasswordAndAreCut) {
    EXPECT_EQ(orv::logged_value("password", "secret"), "***");
    EXPECT_EQ(orv::logged_value("name", "a\nb"), "a\\nb");
    EXPECT_EQ(orv::logged_value("name", std::string(5000, 'x')),
              std::string(2048, 'x') + "... (5000 bytes)");
}

} // namespace
