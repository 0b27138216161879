#pragma once
// Text that comes from outside (remote-control requests, page console
// messages) goes into the log escaped and cut to 2 KiB, followed by
// "... (N bytes)": no client can forge log lines or flood the log.
#include <string>

inline constexpr std::size_t logged_outside_text_bytes = 2048;

std::string loggable_outside_text(const std::string &text);
