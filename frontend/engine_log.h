#pragma once
// tovo_cef.log: what the engine writes. WebKit and its processes (which
// inherit our standard error) write their messages to standard error, and the
// front end adds a line for each engine event. Standard error is a pipe that a
// thread of ours reads, so every line reaches the file through a logger as
// any outside text does: the user information of every URL in it masked, then
// capped and escaped (log_text), stamped like the other logs and rotated like
// them, at log_rotation_size into "tovo_cef.log.1". Written straight to a
// file, a chatty web process would grow it without bound.
#include "common/logger.h"

#include <cstdint>
#include <string>

namespace engine_log {

// Makes `target_fd` (standard error in the program) the write end of a pipe
// whose lines go to `path`; false (nothing changed) when no pipe or thread
// could be made.
bool capture(const std::string &path, int target_fd,
             std::uintmax_t rotation_size = log_rotation_size);

// Writes one line to the engine's log (once captured; before that, to
// standard error).
void write(const std::string &text);

// Of a longer line only this much is read: enough to mask a URL in it whose
// user information is long before the line is cut to log_excerpt_size.
inline constexpr std::size_t longest_line = 64 * 1024;

} // namespace engine_log
