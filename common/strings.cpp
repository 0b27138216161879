/*
 * Converts between UTF-8 and wide strings by hand, splits separated text into typed lists with
 * boost::split and boost::lexical_cast, and offers small text measures. utf8_to_wide decodes one
 * code point at a time through next_utf8_character; closest_string ranks its candidates by
 * hamming_distance; the numeric splits share split_converted.
 */
#include "common/strings.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

std::string bool_to_string(bool flag) {
    return flag ? "true" : "false";
}

namespace {

bool is_surrogate(std::uint32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

template <class T>
void split_converted(const std::string &text, std::vector<T> &out, const std::string &separators) {
    std::vector<std::string> pieces;
    boost::split(pieces, text, boost::is_any_of(separators), boost::token_compress_on);
    for (const std::string &piece : pieces)
        out.push_back(boost::lexical_cast<T>(piece));
}

} // namespace

std::string wide_to_utf8(const std::wstring &text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t wc : text) {
        const auto c = static_cast<std::uint32_t>(wc);
        // The check comes before any byte is written, so the output is always well-formed; on a
        // throw the partial output is dropped.
        if (c > 0x10FFFF || is_surrogate(c))
            throw std::range_error("wide_to_utf8: not a Unicode scalar value");
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Example: U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Covers U+10000 to U+10FFFF; c >> 18 is at most 4, so the lead byte stays within 0xF0
            // to 0xF4.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

char32_t next_utf8_character(std::string_view text, std::size_t &at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // There is no bounds check here; the caller must keep at below text.size().
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    char32_t c = 0;
    char32_t smallest = 0;
    // Continuation bytes (0x80 to 0xBF) and leads from 0xF8 up fall through to the else branch.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, c = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, smallest = 0x10000;
    } else {
        return not_utf8;
    }
    // Example: a lead 0xE2 with only one byte left returns not_utf8 and leaves at where it was.
    if (text.size() - at < length)
        return not_utf8;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char follow = byte(at + i);
        if ((follow & 0xC0) != 0x80)
            return not_utf8;
        c = c << 6 | (follow & 0x3F);
    }
    // smallest rejects overlong forms: 0xC0 0x80 decodes to 0, which is below 0x80.
    if (c < smallest || c > 0x10FFFF || is_surrogate(c))
        return not_utf8;
    at += length;
    return c;
}

std::wstring utf8_to_wide(const std::string &text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_utf8_character(text, i);
        // i has not moved on failure, so the message names the offset of the first bad byte.
        if (c == not_utf8)
            throw std::range_error("utf8_to_wide: not well-formed UTF-8 at byte " +
                                   std::to_string(i));
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::int32_t float_bits(float value) {
    std::int32_t bits;
    static_assert(sizeof bits == sizeof value);
    // memcpy copies the bits without an aliasing cast; 1.0f gives 0x3F800000.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

std::string join_words(const std::vector<std::string> &words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            out += ' ';
        out += words[i];
    }
    return out;
}

std::size_t hamming_distance(const std::string &a, const std::string &b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t distance = 0;
    // Only the shared prefix is compared, so "abc" against "abcdef" gives 0.
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            ++distance;
    return distance;
}

std::string closest_string(const std::string &text, const std::vector<std::string> &candidates) {
    if (candidates.empty())
        return "";
    std::size_t best = 0;
    std::size_t best_distance = hamming_distance(text, candidates[0]);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const std::size_t distance = hamming_distance(text, candidates[i]);
        if (distance < best_distance)
            best = i, best_distance = distance;
    }
    return candidates[best];
}

void split_unsigned(const std::string &text, std::vector<std::uint32_t> &out,
                    const std::string &separators) {
    split_converted(text, out, separators);
}

void split_int(const std::string &text, std::vector<std::int32_t> &out,
               const std::string &separators) {
    split_converted(text, out, separators);
}

void split_float(const std::string &text, std::vector<float> &out, const std::string &separators) {
    split_converted(text, out, separators);
}

void split_string(const std::string &text, std::vector<std::string> &out,
                  const std::string &separators) {
    std::vector<std::string> pieces;
    // With token_compress_on, "a  b" gives "a", "b", while " a" gives "", "a".
    boost::split(pieces, text, boost::is_any_of(separators), boost::token_compress_on);
    out.insert(out.end(), pieces.begin(), pieces.end());
}

std::string escape_control_characters(const std::string &text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        // Backslashes are doubled, so a literal "\n" in the input cannot be mistaken for an
        // escaped newline.
        case '\\':
            out += "\\\\";
            break;
        default:
            // Bytes from 0x80 up pass unchanged, so UTF-8 survives; 0x1B becomes "\x1b".
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    return out;
}
