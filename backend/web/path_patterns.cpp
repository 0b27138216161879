#include "backend/web/path_patterns.h"

#include <charconv>
#include <climits>
#include <vector>

namespace orv {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// One piece of a compiled pattern: literal text, or a run of digits.
struct pattern_piece {
    std::string literal; // empty for a digit run
    bool digits = false;
    bool captured = false;
};

std::vector<pattern_piece> compile(std::string_view pattern) {
    std::vector<pattern_piece> pieces;
    std::string literal;
    auto flush = [&] {
        if (!literal.empty())
            pieces.push_back({std::move(literal), false, false});
        literal.clear();
    };
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern.substr(i, 5) == "(\\d+)") {
            flush();
            pieces.push_back({"", true, true});
            i += 5;
        } else if (pattern.substr(i, 3) == "\\d+") {
            flush();
            pieces.push_back({"", true, false});
            i += 3;
        } else {
            literal += pattern[i++];
        }
    }
    flush();
    return pieces;
}

// Matches the pieces at `start`. A digit run is always followed by a
// non-digit literal or the end in our patterns, so taking the longest run is
// what a backtracking engine would settle on too.
bool match_at(std::string_view text, std::size_t start, const std::vector<pattern_piece> &pieces,
              std::string_view &captured) {
    std::size_t pos = start;
    for (const auto &piece : pieces) {
        if (piece.digits) {
            std::size_t end = pos;
            while (end < text.size() && is_digit(text[end]))
                ++end;
            if (end == pos)
                return false;
            if (piece.captured)
                captured = text.substr(pos, end - pos);
            pos = end;
        } else {
            if (text.substr(pos, piece.literal.size()) != piece.literal)
                return false;
            pos += piece.literal.size();
        }
    }
    return true;
}

} // namespace

bool path_has_prefix(std::string_view path, std::string_view prefix) {
    return path.substr(0, prefix.size()) == prefix;
}

bool regex_capture_int(std::string_view path, std::string_view pattern, int &out) {
    out = 0;
    const auto pieces = compile(pattern);
    for (std::size_t start = 0; start <= path.size(); ++start) {
        std::string_view captured;
        if (!match_at(path, start, pieces, captured))
            continue;
        if (captured.empty())
            return true;
        int value = 0;
        auto [end, error] =
            std::from_chars(captured.data(), captured.data() + captured.size(), value);
        if (error != std::errc() || end != captured.data() + captured.size())
            throw bad_request("id out of range");
        out = value;
        return true;
    }
    return false;
}

std::optional<std::string> table_name_of_path(std::string_view path) {
    if (path.empty() || path[0] != '/')
        return std::nullopt;
    std::size_t pos = 1;
    // "model " is only optional when it is followed by a name; "/model x"
    // names the table x, "/model" alone names the table model.
    if (path.substr(pos, 6) == "model " && pos + 6 < path.size() && is_name_char(path[pos + 6]))
        pos += 6;
    const std::size_t name_start = pos;
    while (pos < path.size() && is_name_char(path[pos]))
        ++pos;
    if (pos == name_start)
        return std::nullopt;
    const std::string_view rest = path.substr(pos);
    // (/.*)*: nothing, or a "/" followed by anything but a line terminator.
    if (!rest.empty()) {
        if (rest[0] != '/')
            return std::nullopt;
        if (rest.find_first_of("\r\n") != std::string_view::npos)
            return std::nullopt;
    }
    return std::string(path.substr(name_start, pos - name_start));
}

} // namespace orv
