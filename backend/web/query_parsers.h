#pragma once
// Parsers of the raw query text (the part after "?", not URL-decoded) behind
// the two list filters: the tags filter of the fixed table routes and the
// attribute filter of the by-name table route.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// Key -> value pairs found by the pattern "([\w+%]+)=([^&]*)", searched
// repeatedly; a later pair with the same key replaces the earlier one, text
// outside a match is ignored ("a-b=1" gives {b: 1}). Iterated in ascending
// byte order of the keys.
using query_pair_map = std::map<std::string, std::string>;
query_pair_map parse_query_string(std::string_view text);

// Entries in the order of the query text: a key and its comma-separated values.
using query_entry = std::pair<std::string, std::vector<std::string>>;
using query_entry_list = std::vector<query_entry>;

// Drops every "format=json", then split_query_values.
query_entry_list parse_query_values(std::string text);
// Parts between runs of "&"; a part that splits at runs of "=" into exactly
// two pieces gives an entry whose values are the second piece split at runs
// of ",". Other parts are skipped.
query_entry_list split_query_values(std::string_view text);

// The first entry named `key`: true when each of its values is in `list`
// (ignoring case). No entry with that key: false.
bool query_values_match(const query_entry_list &entries, std::string_view key,
                        const std::vector<std::string> &list);

// True when an element equals `text` ignoring ASCII case.
bool contains_ignore_case(const std::vector<std::string> &list, std::string_view text);

// Splits at every run of any of `separators`: runs count as one cut, a
// separator at either end leaves an empty piece there, "" is one empty piece.
std::vector<std::string> split_at_runs(std::string_view text, std::string_view separators);

} // namespace orv
