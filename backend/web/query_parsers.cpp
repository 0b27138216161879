/*
 * Splits raw query text with two grammars. parse_query_string gives a sorted map of the last value
 * for each key. parse_query_values and split_query_values give the entries in query order, with
 * comma-separated values. query_values_match and contains_ignore_case then test those values
 * against a list without regard to case.
 */
#include "backend/web/query_parsers.h"

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "common/strings.h"

namespace orv {
namespace {

// [\w+%]: what a query key may hold.
bool is_key_char(char c) {
    // ASCII only: bytes outside these ranges, such as "-" or ".", end a key.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '+' || c == '%';
}

} // namespace

std::vector<std::string> split_at_runs(std::string_view text, std::string_view separators) {
    std::vector<std::string> pieces;
    split_string(std::string(text), pieces, std::string(separators));
    return pieces;
}

query_pair_map parse_query_string(std::string_view text) {
    query_pair_map pairs;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The leftmost match starts at the first run of key characters that
        // is directly followed by "=".
        const std::size_t eq = text.find('=', pos);
        if (eq == std::string_view::npos)
            break;
        std::size_t key_start = eq;
        // Walks back from "=" over key characters: in "a-b=1", "=" is at 3 and the walk stops at
        // "-", so the key is "b".
        while (key_start > pos && is_key_char(text[key_start - 1]))
            --key_start;
        // In "=x&b=2" nothing precedes "=", so the search resumes after it and later finds b.
        if (key_start == eq) { // "=" without a key before it
            pos = eq + 1;
            continue;
        }
        std::size_t value_end = text.find('&', eq + 1);
        if (value_end == std::string_view::npos)
            value_end = text.size();
        pairs[std::string(text.substr(key_start, eq - key_start))] =
            std::string(text.substr(eq + 1, value_end - eq - 1));
        // Resumes at the "&" itself, which is not a key character, so it never joins the next key.
        pos = value_end;
    }
    return pairs;
}

query_entry_list parse_query_values(std::string text) {
    // Erases the text wherever it occurs, even inside a value: "tags=xformat=json" becomes
    // "tags=x".
    boost::algorithm::erase_all(text, "format=json");
    return split_query_values(text);
}

query_entry_list split_query_values(std::string_view text) {
    query_entry_list entries;
    for (const auto &part : split_at_runs(text, "&")) {
        auto pieces = split_at_runs(part, "=");
        // "a=b=c" yields three pieces and is skipped, while "a==b" yields two, because runs of "="
        // count as one cut.
        if (pieces.size() != 2)
            continue;
        entries.emplace_back(std::move(pieces[0]), split_at_runs(pieces[1], ","));
    }
    return entries;
}

bool query_values_match(const query_entry_list &entries, std::string_view key,
                        const std::vector<std::string> &list) {
    for (const auto &[entry_key, values] : entries) {
        if (entry_key != key)
            continue;
        for (const auto &value : values)
            if (!contains_ignore_case(list, value))
                return false;
        // Only the first entry with the key decides; later entries with the same key are never
        // looked at.
        return true;
    }
    return false;
}

bool contains_ignore_case(const std::vector<std::string> &list, std::string_view text) {
    for (const auto &element : list)
        if (boost::algorithm::iequals(element, text))
            return true;
    return false;
}

} // namespace orv
