#pragma once
// The form in which the front end logs text that comes from outside: a URL a
// local program asked for, a page's address or console message, an engine
// error. A URL may carry a user name and password ("http://user:secret@host/");
// the log must not, so the user information of every URL in the text becomes
// "***", wherever a browser would find it. The text is then capped and
// escaped like any outside text (log_excerpt).
#include <string>
#include <string_view>

// `text` with the user information of every URL in it replaced by "***"; the
// rest unchanged. A browser reads "http:u:p@host", "http:\\/u:p@host" and
// "ht\ttp://u:p@host" as "http://u:p@host" (any run of slashes and
// backslashes, or none, after a special scheme: http, https, ws, wss, ftp,
// file; tabs and line ends dropped anywhere), "x://u:p@host" and "//u:p@host"
// as URLs with an authority, and takes blanks into the user information: so
// does this. Where text and URL cannot be told apart, more is hidden, never
// less.
std::string without_user_info(std::string_view text);

// log_excerpt of without_user_info(text): what a log line carries of it.
std::string log_text(std::string_view text);

// What a log line carries of a text of `length` bytes of which only the first
// ones, `head`, were kept: as log_text, but an authority that runs to the end
// of the head is hidden whole (its "@" may lie past the cut), and the line
// ends with "... (`length` bytes)".
std::string log_text_of_head(std::string_view head, std::size_t length);
