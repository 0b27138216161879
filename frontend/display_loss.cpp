#include "frontend/display_loss.h"

#include "common/logger.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <unistd.h>

namespace {

std::function<void()> &stop_action() {
    static std::function<void()> action;
    return action;
}

#ifdef GDK_WINDOWING_X11
// Xlib ends the process when this returns, and nothing of GTK may run any
// more: only our own stop, then _exit.
int display_lost(Display *) {
    log_message("The display is gone: stopping main and quitting");
    if (std::function<void()> stop = std::move(stop_action()))
        stop();
    ::_exit(1);
}
#endif

} // namespace

void stop_on_display_loss(std::function<void()> stop) {
    stop_action() = std::move(stop);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
        XSetIOErrorHandler(display_lost);
#endif
}
