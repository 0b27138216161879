/*
 * Binds Ctrl+Q in a window through an accelerator group. The callable is moved to the heap and
 * carried by a GClosure whose finalizer deletes it, and returning TRUE marks the key as handled.
 */
#include "frontend/quit_shortcut.h"

void add_quit_shortcut(GtkWindow *window, std::function<void()> quit) {
    GtkAccelGroup *accelerators = gtk_accel_group_new();
    gtk_accel_group_connect(
        accelerators, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
        g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup *, GObject *, guint, GdkModifierType,
                                      gpointer data) -> gboolean {
                           // A copy: the call may destroy the window, and the closure with it.
                           const auto call = *static_cast<std::function<void()> *>(data);
                           call();
                           return TRUE;
                       }),
                       new std::function<void()>(std::move(quit)), [](gpointer data, GClosure *) {
                           delete static_cast<std::function<void()> *>(data);
                       }));
    gtk_window_add_accel_group(window, accelerators);
    // Once the group is added, the window holds its own reference, so the group lives as long as
    // the window.
    g_object_unref(accelerators);
}
