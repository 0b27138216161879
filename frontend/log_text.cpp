/*
 * Turns outside text into its log form: user information masked, then capped and escaped by
 * log_excerpt, and a head cut from a longer text is noted with the full length.
 */
#include "frontend/log_text.h"

#include "common/logger.h"

namespace {

std::string length_note(std::size_t length) {
    return "... (" + std::to_string(length) + " bytes)";
}

} // namespace

std::string log_text(std::string_view text) {
    return log_excerpt(without_user_info(text));
}

std::string log_text_of_head(std::string_view head, std::size_t length) {
    // The whole text was kept, so nothing needs head masking or a note.
    if (length <= head.size())
        return log_text(head);
    const std::string masked = without_user_info_of_head(head);
    std::string shown = log_excerpt(masked);
    // The note names the whole length, not the head's.
    if (masked.size() > log_excerpt_size)
        shown.resize(shown.size() - length_note(masked.size()).size());
    return shown + length_note(length);
}
