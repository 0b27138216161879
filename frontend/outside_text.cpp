/*
 * Escapes outside text for a log line, cutting first: over 2048 bytes only the head is escaped,
 * then the full size noted.
 */
#include "frontend/outside_text.h"

#include "common/strings.h"

std::string loggable_outside_text(const std::string &text) {
    if (text.size() <= logged_outside_text_bytes)
        return escape_control_characters(text);
    return escape_control_characters(text.substr(0, logged_outside_text_bytes)) + "... (" +
           std::to_string(text.size()) + " bytes)";
}
