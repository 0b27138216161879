/*
 * Hands driver log text to the shared logger when the build defines TOVO_DRIVER_HAS_LOGGER, and
 * drops it otherwise. driver_logf formats printf-style arguments into a string first.
 */
#include "driver/internal/driver_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#if defined(TOVO_DRIVER_HAS_LOGGER)
#include "common/logger.h"
#endif

void driver_log(const std::string& message) {
#if defined(TOVO_DRIVER_HAS_LOGGER)
    log_message(message);
#else
    (void)message;
#endif
}

void driver_logf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    // The first vsnprintf only measures the text and reads its own copy of the arguments, because
    // a va_list that has been read once cannot be read again.
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative length means formatting failed, and nothing is logged then.
    if (n >= 0) {
        std::vector<char> text(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        driver_log(std::string(text.data(), static_cast<size_t>(n)));
    }
    va_end(args);
}
