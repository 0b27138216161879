#pragma once
// Building HBX text commands.
#include <cstddef>
#include <string>

namespace orv {

// printf into a 255-byte buffer: at most 254 characters come back, a longer
// result is cut there. The text field of an HBX message holds only 124, so
// every sender checks fits_hbx_text_field() and refuses a longer command with
// code 1 instead of sending a cut one.
std::string format_command(const char *format, ...) __attribute__((format(printf, 1, 2)));

inline constexpr std::size_t format_command_limit = 254;
inline constexpr std::size_t hbx_text_field_size = 124;

inline bool fits_hbx_text_field(const std::string &command) {
    return command.size() <= hbx_text_field_size;
}

} // namespace orv
