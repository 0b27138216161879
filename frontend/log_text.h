#pragma once
// The form in which the front end logs text that comes from outside: a URL a
// local program asked for, a page's address or console message, an engine
// error. The user information of every URL in it becomes "***"
// (without_user_info), then the text is capped and escaped like any outside
// text (log_excerpt).
#include "common/url_user_info.h"

#include <string>
#include <string_view>

// log_excerpt of without_user_info(text): what a log line carries of it.
std::string log_text(std::string_view text);

// What a log line carries of a text of `length` bytes of which only the first
// ones, `head`, were kept: as log_text, with without_user_info_of_head, and
// the line ends with "... (`length` bytes)".
std::string log_text_of_head(std::string_view head, std::size_t length);
