#pragma once
// The form in which the front end logs text that comes from outside: a URL a
// local program asked for, a page's address or console message, an engine
// error. A URL may carry a user name and password ("http://user:secret@host/");
// the log must not, so the user information of every URL in the text becomes
// "***". The text is then capped and escaped like any outside text
// (log_excerpt).
#include <string>
#include <string_view>

// `text` with the user information of every URL in it ("scheme://" followed
// by an authority that holds an "@") replaced by "***"; the rest unchanged.
std::string without_user_info(std::string_view text);

// log_excerpt of without_user_info(text): what a log line carries of it.
std::string log_text(std::string_view text);
