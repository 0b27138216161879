#pragma once
// The render side's one delegate: it makes the page-query router when the web
// process starts, gives every new script context the page functions, carries
// answers to the router and passes the page's console messages on to the
// front end, which logs them.
#include "frontend/render_extension/client_app.h"

namespace client_renderer {

// Adds the render delegate to the application object's set.
void add_render_delegates(client_app::render_delegate_set &delegates);

} // namespace client_renderer
