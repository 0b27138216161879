/*
 * Tests the string helpers: splitting on any of a set of separator characters, typed splitting via
 * `boost::lexical_cast`, Hamming distance and closest-match choice, UTF-8 to wide conversion, and
 * escaping of control characters. Most checks are tables of input and expected output run in a
 * loop, with the input echoed on failure.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <limits>

namespace {

// The separator set is tab and space; any mix of them counts as one separator run.
const std::string blanks = "\t ";

// A run of separators gives one cut. A leading separator still makes an empty first piece and a
// trailing one an empty last piece, so " " gives two empty pieces.
TEST(CommonStrings, SplitCompressesRunsOfSeparators) {
    struct split_case {
        std::string text;
        std::vector<std::string> pieces;
    };
    const split_case cases[] = {
        {"", {""}},      {" 1", {"", "1"}},        {"1  2", {"1", "2"}}, {"1\t \t2", {"1", "2"}},
        {" ", {"", ""}}, {"1 2 ", {"1", "2", ""}}, {"a", {"a"}},
    };
    for (const split_case &c : cases) {
        std::vector<std::string> out;
        split_string(c.text, out, blanks);
        EXPECT_EQ(out, c.pieces) << '"' << c.text << '"';
    }
    std::vector<std::string> names;
    split_string("a,,b", names, ",");
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// Unlike `split_string`, the empty pieces at the ends are dropped, so text made only of blanks
// gives no names.
TEST(CommonStrings, NamesAreTheNonEmptyPieces) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"   ", {}},
        {"a b", {"a", "b"}},
        {" a  b\t ", {"a", "b"}},
        {"Main.Left  Main.Right", {"Main.Left", "Main.Right"}},
    };
    for (const auto &[text, names] : cases)
        EXPECT_EQ(split_names(text, blanks), names) << '"' << text << '"';
}

// The converted values are appended after what the vector already holds (the leading 7 stays).
TEST(CommonStrings, SplitConvertsAndAppends) {
    std::vector<std::int32_t> ints = {7};
    split_int("1 2  3", ints, blanks);
    EXPECT_EQ(ints, (std::vector<std::int32_t>{7, 1, 2, 3}));

    std::vector<float> floats;
    split_float("1.5\t-2", floats, blanks);
    EXPECT_EQ(floats, (std::vector<float>{1.5f, -2.0f}));

    std::vector<std::uint32_t> words;
    split_unsigned("4294967295 0", words, blanks);
    EXPECT_EQ(words, (std::vector<std::uint32_t>{4294967295u, 0u}));

    std::vector<std::int32_t> signed_values;
    split_int("+5 -7", signed_values, blanks);
    EXPECT_EQ(signed_values, (std::vector<std::int32_t>{5, -7}));
}

// Values converted before the bad piece stay in the output vector when the exception is thrown.
TEST(CommonStrings, SplitStopsAtTheFirstPieceThatDoesNotConvert) {
    std::vector<std::uint32_t> words;
    EXPECT_THROW(split_unsigned("1 x 2", words, blanks), boost::bad_lexical_cast);
    EXPECT_EQ(words, (std::vector<std::uint32_t>{1}));

    // Some of these inputs fail only because of their empty pieces: "" gives one empty piece,
    // while " 1" and "1 2 " give empty pieces at their ends. "2147483648" is one past the int32
    // maximum.
    const char *bad_ints[] = {"", " 1", "0x10", "1.5", "2147483648", "1 2 "};
    for (const char *text : bad_ints) {
        std::vector<std::int32_t> out;
        EXPECT_THROW(split_int(text, out, blanks), boost::bad_lexical_cast) << '"' << text << '"';
    }
    std::vector<std::uint32_t> too_big;
    EXPECT_THROW(split_unsigned("4294967296", too_big, blanks), boost::bad_lexical_cast);
    std::vector<float> out_of_range;
    // 1e40 is larger than the largest float, so it does not convert.
    EXPECT_THROW(split_float("1e40", out_of_range, blanks), boost::bad_lexical_cast);
}

// Only positions within the shorter string are compared, so a prefix has distance 0.
// `closest_string` returns the first candidate with the smallest distance, and "" when there are
// no candidates.
TEST(CommonStrings, HammingDistanceAndClosestString) {
    EXPECT_EQ(hamming_distance("abc", "abd"), 1u);
    EXPECT_EQ(hamming_distance("192.168", "192.168.1.1"), 0u); // only the common length counts
    EXPECT_EQ(hamming_distance("", "xyz"), 0u);

    EXPECT_EQ(closest_string("192.168.1.5", {"10.0.0.1", "192.168.1.7", "192.168.1.9"}),
              "192.168.1.7");
    EXPECT_EQ(closest_string("aaaa", {"aaab", "aaba", "abaa"}), "aaab"); // ties: the first wins
    EXPECT_EQ(closest_string("x", {"only"}), "only");
    EXPECT_EQ(closest_string("x", {}), "");
}

TEST(CommonStrings, SmallHelpers) {
    EXPECT_EQ(bool_to_string(true), "true");
    EXPECT_EQ(bool_to_string(false), "false");
    EXPECT_EQ(join_words({}), "");
    EXPECT_EQ(join_words({"a"}), "a");
    EXPECT_EQ(join_words({"a", "b c", ""}), "a b c ");
    // This is the IEEE-754 bit pattern read as int32. 1.5 is 0x3FC00000, and -0.0 has only its
    // sign bit set, which is the int32 minimum.
    EXPECT_EQ(float_bits(1.5f), 0x3FC00000);
    EXPECT_EQ(float_bits(-0.0f), std::numeric_limits<std::int32_t>::min());
}

TEST(CommonStrings, Utf8RoundTripAndRefusals) {
    const std::string text = "Zo\xC3\xAB \xE2\x82\xAC\xF0\x9D\x84\x9E"; // Zoë €𝄞
    const std::wstring wide = utf8_to_wide(text);
    EXPECT_EQ(wide,
              (std::wstring{L'Z', L'o', wchar_t(0xEB), L' ', wchar_t(0x20AC), wchar_t(0x1D11E)}));
    EXPECT_EQ(wide_to_utf8(wide), text);

    // Each input is malformed UTF-8. Conversion throws instead of skipping or replacing the bad
    // bytes.
    for (const char *bad :
         {"\xC0\x80", "\xED\xA0\x80", "a\xE2\x82", "\x80", "\xF4\x90\x80\x80", "\xFF"})
        EXPECT_THROW(utf8_to_wide(bad), std::range_error) << bad;
    // 0x110000 lies beyond the last Unicode code point, and 0xD800 is a surrogate. Neither has a
    // UTF-8 form.
    EXPECT_THROW(wide_to_utf8(std::wstring(1, wchar_t(0x110000))), std::range_error);
    EXPECT_THROW(wide_to_utf8(std::wstring(1, wchar_t(0xD800))), std::range_error);
}

TEST(CommonStrings, EscapeControlCharacters) {
    EXPECT_EQ(escape_control_characters("PING"), "PING");
    // The backslash itself is doubled, so an escape in the output cannot be mistaken for a literal
    // backslash.
    EXPECT_EQ(escape_control_characters("a\nb\r\t\\"), "a\\nb\\r\\t\\\\");
    EXPECT_EQ(escape_control_characters(std::string("\0\x1b\x7f", 3)), "\\x00\\x1b\\x7f");
    EXPECT_EQ(escape_control_characters("\xC3\xAB"), "\xC3\xAB"); // UTF-8 stays readable
}

} // namespace
