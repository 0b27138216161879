#pragma once
// Ctrl+Q quits from every TOVO window: the main window (its File menu), the
// popups, the alerts and the offer to quit anyway. Main thread only.
#include <gtk/gtk.h>

#include <functional>

// Makes Ctrl+Q in `window` call `quit` (for as long as the window lives).
void add_quit_shortcut(GtkWindow *window, std::function<void()> quit);
