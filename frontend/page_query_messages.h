#pragma once
// The messages between the render side (our web-process extension, which
// gives pages window.cefQuery) and the front end, carried by WebKit's user
// messages. Both sides include this file; the formats are GVariant types.

// Page -> front end: (query id, request, URI of the frame that asked). The
// request travels as bytes with its length: a page's string may hold a NUL,
// and a request is compared whole, never up to its first NUL.
inline constexpr const char *query_message_name = "tovoQuery";
inline constexpr const char *query_message_format = "(tays)";

// Front end -> page, as the reply to a query: (query id, success, failure code,
// success text or failure message).
inline constexpr const char *query_reply_name = "tovoQueryReply";
inline constexpr const char *query_reply_format = "(tbis)";

// Page -> front end: a console message of the page, logged by the front end.
inline constexpr const char *console_message_name = "tovoConsole";
inline constexpr const char *console_message_format = "(s)";

// The names the page functions have in every frame.
inline constexpr const char *query_function_name = "cefQuery";
inline constexpr const char *query_cancel_function_name = "cefQueryCancel";
