#include "common/url_user_info.h"

#include <algorithm>
#include <optional>

namespace {

// A URL parser drops tabs and line ends wherever they are in a URL.
bool is_dropped(char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

bool is_slash(char c) {
    return c == '/' || c == '\\';
}

// What may stand between a scheme and its authority: slashes and
// backslashes, in any number, and what a parser drops.
bool is_separator(char c) {
    return is_slash(c) || is_dropped(c);
}

// A backslash ends the authority of a special scheme but not of another one:
// ending it only at these, the user information found is never less than
// either parser finds.
bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#';
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What may follow a scheme's first letter.
bool continues_scheme(char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Whether a scheme may begin with the letter at `at`: no letter comes before
// it in the run of scheme characters it belongs to (digits, "+", "-" and "."
// cannot begin one). A blank, tab or line end before it begins a word: where
// a tab could be a parser's dropped character or a word's end, both are
// read, so more is hidden, never less.
bool begins_scheme(std::string_view text, std::size_t at) {
    for (std::size_t i = at; i > 0; --i) {
        const char c = text[i - 1];
        if (is_dropped(c) || !continues_scheme(c))
            return true;
        if (is_letter(c))
            return false;
    }
    return true;
}

// Whether the colon at `colon` ends a scheme that a browser reads with any
// number of slashes, or none, before its authority ("http:u:p@host" is
// "http://u:p@host" to it). A scheme begins a word, so "rows:", "Windows:"
// and "profile:" end none; inside its name a parser drops tabs and line ends.
bool follows_special_scheme(std::string_view text, std::size_t colon) {
    static constexpr std::string_view names[] = {"http", "https", "ws", "wss", "ftp", "file"};
    constexpr std::size_t longest = 5;
    // The scheme characters before the colon, nearest first, as many as the
    // longest name has.
    std::size_t at[longest];
    std::size_t count = 0;
    for (std::size_t i = colon; i > 0 && count < longest;) {
        const char c = text[--i];
        if (is_dropped(c))
            continue;
        if (!continues_scheme(c))
            break;
        at[count++] = i;
    }
    for (std::size_t first = count; first > 0; --first) {
        if (!is_letter(text[at[first - 1]]) || !begins_scheme(text, at[first - 1]))
            continue;
        std::string name;
        for (std::size_t k = first; k > 0; --k) {
            const char c = text[at[k - 1]];
            name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (std::find(std::begin(names), std::end(names), name) != std::end(names))
            return true;
    }
    return false;
}

// The run of separators from `at`: where it ends, and how many slashes it
// holds.
struct separator_run {
    std::size_t end;
    std::size_t slashes;
};

separator_run separators_from(std::string_view text, std::size_t at) {
    separator_run run{at, 0};
    for (; run.end < text.size() && is_separator(text[run.end]); ++run.end)
        run.slashes += is_slash(text[run.end]) ? 1 : 0;
    return run;
}

// The parts of `text` that hold a URL's user information, each replaced by
// "***", found in one pass however many URLs the text holds. An authority
// starts after a special scheme's colon and the separators after it, or after
// any run of separators with two slashes or more in it ("//host", relative to
// the page's scheme, and every other scheme with an authority). It runs to
// its path, query or fragment, and its user information is everything up to
// its last "@". When `cut`, the text is the head of a longer one and an
// authority that runs to its end may have its "@" after the cut: it is
// hidden whole.
class user_info_mask {
public:
    user_info_mask(std::string_view text, bool cut) : text_(text), cut_(cut) {}

    std::string masked() {
        for (std::size_t i = 0; i < text_.size(); ++i) {
            if (text_[i] == ':' && follows_special_scheme(text_, i))
                authority_at(separators_from(text_, i + 1).end);
            if (is_separator(text_[i]) && (i == 0 || !is_separator(text_[i - 1]))) {
                const separator_run run = separators_from(text_, i);
                if (run.slashes >= 2)
                    authority_at(run.end);
                i = run.end - 1;
            }
        }
        if (hidden_)
            hide(*hidden_);
        out_.append(text_.substr(copied_));
        return std::move(out_);
    }

private:
    struct span {
        std::size_t begin, end;
    };

    // Authorities come in the order of their starts, so the scan for their
    // ends and "@" only ever goes forward.
    void authority_at(std::size_t begin) {
        if (scanned_ < begin) {
            scanned_ = begin;
            last_at_.reset();
        }
        while (scanned_ < text_.size() && !ends_authority(text_[scanned_])) {
            if (text_[scanned_] == '@')
                last_at_ = scanned_;
            ++scanned_;
        }
        std::size_t end = begin;
        if (cut_ && scanned_ == text_.size())
            end = scanned_;
        else if (last_at_ && *last_at_ > begin)
            end = *last_at_;
        if (end == begin)
            return;
        if (hidden_ && begin <= hidden_->end) {
            hidden_->end = std::max(hidden_->end, end);
            return;
        }
        if (hidden_)
            hide(*hidden_);
        hidden_ = span{begin, end};
    }

    void hide(span part) {
        out_.append(text_.substr(copied_, part.begin - copied_));
        out_ += "***";
        copied_ = part.end;
    }

    std::string_view text_;
    bool cut_;
    std::size_t scanned_ = 0;            // where the scan for an authority's end is
    std::optional<std::size_t> last_at_; // the last "@" it passed in this authority
    std::optional<span> hidden_;         // the part to hide that may still grow
    std::size_t copied_ = 0;             // how much of text_ out_ has taken
    std::string out_;
};

} // namespace

std::string without_user_info(std::string_view text) {
    return user_info_mask(text, false).masked();
}

std::string without_user_info_of_head(std::string_view head) {
    return user_info_mask(head, true).masked();
}
