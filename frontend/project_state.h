#pragma once
// Whether the project has unsaved changes, as the front end learns it at a
// close request. The shipped page (the backend's start page) reports it
// through page queries as it changes; any other page in the window (a table's
// JSON opened through the remote-control port, a page from elsewhere) reports
// nothing, so then the backend itself is asked, through its project status
// route.
#include <chrono>
#include <string>
#include <string_view>

// The backend's start page, "/" or "/index.html" on the backend's own origin
// (with any query or fragment, the quit route "#project/quit" included).
bool is_shipped_page(std::string_view uri);

enum class backend_project_state { saved, unsaved, unknown };

// The state a reply of GET /api/project_status gives: its body
// {"project_dirty": "true"} or "false" under a 200 status; unknown for any
// other reply (none at all, an error status, a body that says neither).
backend_project_state project_state_from_reply(std::string_view reply);

// The project status route, asked on the main thread while a close request
// waits: the backend answers it from one table row at once, and a backend that
// does not answer in this time is treated as not knowing.
inline constexpr std::chrono::milliseconds project_state_timeout{3000};

// Asks the backend's web server on 127.0.0.1:`port`; unknown when it does not
// answer in `timeout` or cannot be reached.
backend_project_state
ask_backend_project_state(int port, std::chrono::milliseconds timeout = project_state_timeout);
