/*
 * Checks basic_csv::load on in-memory text and on a missing file: a line starting HEADER sets the
 * columns and its first field becomes each later record's __type__, data lines fill those columns
 * from their second field on, and a bad line throws after the records read before it are kept.
 */
#include "common/csv_reader.h"

#include <gtest/gtest.h>

#include <boost/tokenizer.hpp>

#include <sstream>

namespace {

using basic_csv::record;

// Gives "<absent>" for a key the record lacks, so a missing attribute and an empty one compare
// differently.
std::string attribute(const record &r, const std::string &key) {
    const std::string *value = r.find(key);
    return value ? *value : "<absent>";
}

std::vector<record> load_text(const std::string &text) {
    std::istringstream in(text);
    std::vector<record> out;
    basic_csv::load(in, out);
    return out;
}

TEST(CommonCsv, HeaderAndDataLines) {
    const auto records = load_text(
        "HEADER_frame, name, gain\nx,\"A,1\", 3\ny,B,4\r\n\nz,\"say \\\"hi\\\"\",a\\nb\n");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(attribute(records[0], "__type__"), "HEADER_frame");
    EXPECT_EQ(attribute(records[0], "name"), "A,1");
    EXPECT_EQ(attribute(records[0], "gain"), "3");
    EXPECT_EQ(attribute(records[0], "x"), "<absent>"); // a data line's first field is not stored
    EXPECT_EQ(attribute(records[1], "gain"), "4");     // the carriage return is trimmed away
    EXPECT_EQ(attribute(records[2], "name"), "say \"hi\"");
    EXPECT_EQ(attribute(records[2], "gain"), "a\nb");
}

TEST(CommonCsv, LaterHeaderAndRepeatedColumns) {
    // With two columns named a the later value wins, and a later header naming a __type__ column
    // lets a data line overwrite the header's own type.
    const auto records = load_text("HEADER,a,a\n-,1,2\nHEADERx,__type__\n-,custom\n");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(attribute(records[0], "a"), "2");
    EXPECT_EQ(attribute(records[1], "__type__"), "custom");
}

TEST(CommonCsv, FailuresKeepEarlierRecords) {
    std::vector<record> out;
    std::istringstream short_line("HEADER,a,b\n-,1,2\n-,1\n-,3,4\n");
    EXPECT_THROW(basic_csv::load(short_line, out), basic_csv::field_count_error);
    EXPECT_EQ(out.size(), 1u);

    // A data line before any header is refused with the same error as a short line.
    EXPECT_THROW(load_text("-,1\n"), basic_csv::field_count_error);
    EXPECT_THROW(load_text("HEADER,a\n-,a\\q\n"), boost::escaped_list_error);
    EXPECT_THROW(load_text("HEADER,a\n-,a\\\n"), boost::escaped_list_error);
}

TEST(CommonCsv, UnreadableFileGivesNothing) {
    std::vector<record> out;
    basic_csv::load(std::string("/nonexistent/tovo.csv"), out);
    EXPECT_TRUE(out.empty());
}

} // namespace
