#pragma once
// A URL may carry a user name and password ("http://user:secret@host/"); a
// log must not. These hide the user information of every URL in a text,
// wherever a browser would find it.
#include <string>
#include <string_view>

// `text` with the user information of every URL in it replaced by "***"; the
// rest unchanged. A browser reads "http:u:p@host", "http:\\/u:p@host" and
// "ht\ttp://u:p@host" as "http://u:p@host" (any run of slashes and
// backslashes, or none, after a special scheme: http, https, ws, wss, ftp,
// file; tabs and line ends dropped anywhere), "x://u:p@host" and "//u:p@host"
// as URLs with an authority, and takes blanks into the user information: so
// does this. A scheme begins a word ("rows: 12 by admin@example.com" holds no
// URL, "(http:u:p@host)" does). Where text and URL cannot be told apart, more
// is hidden, never less.
std::string without_user_info(std::string_view text);

// The same for the first bytes of a longer text: an authority that runs to
// the end of `head` is hidden whole, as its "@" may lie past the cut.
std::string without_user_info_of_head(std::string_view head);
