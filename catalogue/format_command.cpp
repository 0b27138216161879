/*
 * Formats a printf-style command into a stack buffer one byte larger than format_command_limit, so
 * the returned text is cut at 254 characters.
 */
#include "catalogue/format_command.h"

#include <cstdarg>
#include <cstdio>

namespace orv {

std::string format_command(const char *format, ...) {
    char buffer[format_command_limit + 1];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    // A negative result is an encoding error, which returns an empty string.
    if (length < 0) {
        return {};
    }
    return std::string(buffer);
}

} // namespace orv
