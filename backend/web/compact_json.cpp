#include "backend/web/compact_json.h"

namespace orv {

namespace {

// Bytes written as they are: everything but the quote, the backslash, the
// slash (escaped as Boost's writer does) and the control characters.
bool is_plain(unsigned char c) {
    return c >= 0x20 && c != '"' && c != '\\' && c != '/';
}

} // namespace

void append_json_string(std::string &out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of plain bytes (most values are nothing else) go in at once:
        // a whole table's reply is megabytes, and appending byte by byte
        // cost more than everything else in building it.
        std::size_t run = i;
        while (run < text.size() && is_plain(static_cast<unsigned char>(text[run])))
            ++run;
        out.append(text.data() + i, run - i);
        if (run == text.size())
            break;
        const auto c = static_cast<unsigned char>(text[run]);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
        i = run + 1;
    }
    out += '"';
}

} // namespace orv
