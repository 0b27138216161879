#pragma once
// What happens when the connection to the X display goes (the session ends,
// the X server dies, the window is killed): Xlib would end the process at
// once, leaving the backend running and both pid files behind. The front end
// runs its own stop first, then ends with 1.
#include <functional>

// Installs the handler for the display opened by gtk_init; `stop` runs once,
// on the thread that noticed the loss, before the process ends.
void stop_on_display_loss(std::function<void()> stop);
