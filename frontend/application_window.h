#pragma once
// The front end's one window: its title, its size (never more than 90 % of the
// screen's work area), the main view on the backend's user interface, the
// close protocol, and the quit paths (Ctrl+Q and the stop signals).
#include "frontend/browser_client.h"
#include "frontend/window_geometry.h"

#include <gtk/gtk.h>

// "TOVO (" + version + ") " + build.
std::string window_title();

// Builds the window with `client`'s main view and shows it.
GtkWindow *create_application_window(client_handler &client);

// Quit: ask every view to close unless the client is closing already.
void try_to_terminate_application(client_handler *client);
