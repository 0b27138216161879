/*
 * Walks an XML text once, as the parser would read it, and returns the first reason to refuse it,
 * with its line. fault() loops: with no element open it skips blanks and needs a '<'; inside an
 * element it jumps to the next '<'. Each '<' then goes to closing_tag, which must match and pop
 * the innermost open name, or to node, which skips processing instructions, comments and CDATA and
 * refuses other declarations. Any other '<' goes to element, which pushes the name of each tag
 * that is not self-closing. The stack open_ holds views into the text, so the text must outlive
 * the walk.
 */
#include "backend/model/xml_structure.h"

#include "backend/model/input_limits.h"

#include <algorithm>
#include <vector>

namespace orv {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The parser's element name: any byte but NUL, blanks, '/', '>' and '?'.
bool is_name_byte(char c) {
    return c != '\0' && !is_blank(c) && c != '/' && c != '>' && c != '?';
}

// The parser's attribute name: as an element name, and not '<', '=' or '!'.
bool is_attribute_name_byte(char c) {
    return is_name_byte(c) && c != '<' && c != '=' && c != '!';
}

class structure_walk {
public:
    explicit structure_walk(std::string_view text) : text_(text) {}

    std::string fault() {
        // byte() reads past the end as NUL, so a NUL inside the text would look like its end.
        if (text_.find('\0') != std::string_view::npos)
            return "the text holds a NUL byte";
        if (text_.starts_with("\xEF\xBB\xBF"))
            at_ = 3;
        for (;;) {
            if (open_.empty()) {
                skip_blanks();
                // The end of the text with no element open is accepted; an empty or blank text
                // passes too.
                if (at_ >= text_.size())
                    return "";
                if (text_[at_] != '<')
                    return located("text outside an element");
            } else {
                // Element content: text (entities included) runs to the next '<'.
                at_ = text_.find('<', at_);
                if (at_ == std::string_view::npos)
                    return located("an element is not closed before the end");
            }
            // At top level, "</" goes to node(): element() then finds '/' as the first name byte
            // and answers "expected an element name".
            std::string problem = open_.empty() || byte(at_ + 1) != '/' ? node() : closing_tag();
            if (!problem.empty())
                return located(problem);
        }
    }

private:
    // Past the end reads as the NUL the parser stops at.
    char byte(std::size_t position) const {
        return position < text_.size() ? text_[position] : '\0';
    }

    void skip_blanks() {
        while (is_blank(byte(at_)))
            ++at_;
    }

    // Moves past the first `end` from `from`; false when there is none.
    bool skip_past(std::size_t from, std::string_view end) {
        const std::size_t found = text_.find(end, std::min(from, text_.size()));
        if (found == std::string_view::npos)
            return false;
        at_ = found + end.size();
        return true;
    }

    std::string closing_tag() {
        const std::size_t name = at_ + 2;
        at_ = name;
        while (is_name_byte(byte(at_)))
            ++at_;
        // Names compare byte for byte: "<a></b>" is refused, while "<a></a >" passes because
        // blanks may precede '>'.
        if (text_.substr(name, at_ - name) != open_.back())
            return "a closing tag does not name the element it closes";
        skip_blanks();
        if (byte(at_) != '>')
            return "expected '>'";
        ++at_;
        open_.pop_back();
        return "";
    }

    // At a '<' that does not start a closing tag.
    std::string node() {
        ++at_;
        if (byte(at_) == '?')
            return skip_past(at_ + 1, "?>") ? "" : "a processing instruction is not closed";
        if (byte(at_) == '!') {
            if (byte(at_ + 1) == '-' && byte(at_ + 2) == '-')
                return skip_past(at_ + 3, "-->") ? "" : "a comment is not closed";
            if (text_.substr(at_ + 1).starts_with("[CDATA["))
                return skip_past(at_ + 8, "]]>") ? "" : "a CDATA section is not closed";
            return "a DOCTYPE or another declaration is not accepted";
        }
        return element();
    }

    std::string element() {
        const std::size_t name = at_;
        while (is_name_byte(byte(at_)))
            ++at_;
        if (at_ == name)
            return "expected an element name";
        const std::string_view element_name = text_.substr(name, at_ - name);
        skip_blanks();
        while (is_attribute_name_byte(byte(at_))) {
            while (is_attribute_name_byte(byte(at_)))
                ++at_;
            skip_blanks();
            if (byte(at_) != '=')
                return "expected '=' after an attribute name";
            ++at_;
            skip_blanks();
            const char quote = byte(at_);
            if (quote != '"' && quote != '\'')
                return "expected a quoted attribute value";
            const std::size_t end = text_.find(quote, at_ + 1);
            if (end == std::string_view::npos)
                return "an attribute value is not closed";
            // A value's content, '<' and '>' included, is not examined: only its closing quote is
            // found.
            at_ = end + 1;
            skip_blanks();
        }
        if (byte(at_) == '/' && byte(at_ + 1) == '>') {
            at_ += 2;
            return "";
        }
        if (byte(at_) != '>')
            return "expected '>'";
        ++at_;
        // Only opening tags that are not self-closing count toward the depth; with
        // max_nesting_depth N, the (N+1)th open element is refused.
        if (open_.size() >= static_cast<std::size_t>(max_nesting_depth))
            return "elements nested too deeply";
        open_.push_back(element_name);
        return "";
    }

    std::string located(const std::string &problem) const {
        // at_ can be npos after an unclosed element's search; the clamp keeps the count within the
        // text.
        const std::size_t end = std::min(at_, text_.size());
        const auto line = std::count(text_.begin(), text_.begin() + end, '\n') + 1;
        return problem + " (line " + std::to_string(line) + ")";
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::vector<std::string_view> open_;
};

} // namespace

std::string xml_structure_fault(std::string_view text) {
    return structure_walk(text).fault();
}

} // namespace orv
