/*
 * Builds the single top-level window: a title from the version and build, a default size fitted to
 * the primary monitor's work area, a File menu with Quit, and the client's main view below the
 * menu. Closing and quitting both go through the client. The delete handler turns a close into
 * request_close until the client is closing, and Quit calls request_quit. The client pointer is
 * kept in a file-level variable that create_application_window sets.
 */
#include "frontend/application_window.h"

#include "common/logger.h"
#include "common/version.h"

namespace {

// Null until create_application_window sets it; while it is null a close goes through and Quit
// does nothing.
client_handler *window_client = nullptr;

// The close protocol: while the page has not agreed, a close request becomes
// a close request to the main view, and the window stays.
gboolean window_delete_event(GtkWidget *, GdkEvent *, gpointer) {
    client_handler *client = window_client;
    if (client != nullptr && !client->closing() && client->main_browser() != nullptr) {
        client->request_close();
        // TRUE keeps the window; once the client is closing, or has no main view, FALSE lets GTK
        // destroy it.
        return TRUE;
    }
    return FALSE;
}

void quit_activated(GtkMenuItem *, gpointer) {
    try_to_terminate_application(window_client);
}

// File > Quit (Ctrl+Q): the close request, as the close button makes it.
GtkWidget *create_menu_bar(GtkAccelGroup *accelerators) {
    GtkWidget *bar = gtk_menu_bar_new();
    GtkWidget *file = gtk_menu_item_new_with_mnemonic("_File");
    GtkWidget *menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    GtkWidget *quit = gtk_menu_item_new_with_mnemonic("_Quit");
    // Ctrl+Q is bound through the window's accelerator group, so it works anywhere in the window.
    gtk_widget_add_accelerator(quit, "activate", accelerators, GDK_KEY_q, GDK_CONTROL_MASK,
                               GTK_ACCEL_VISIBLE);
    g_signal_connect(quit, "activate", G_CALLBACK(quit_activated), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
    return bar;
}

GdkRectangle primary_work_area() {
    GdkRectangle area{0, 0, 0, 0};
    GdkDisplay *display = gdk_display_get_default();
    if (display == nullptr)
        return area;
    GdkMonitor *monitor = gdk_display_get_primary_monitor(display);
    // Without a primary monitor the first one is used; with no display or no monitor the area
    // stays all zero.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr)
        gdk_monitor_get_workarea(monitor, &area);
    return area;
}

} // namespace

std::string window_title() {
    // Without a build suffix the title ends at the parenthesis.
    const std::string build = get_build();
    // Version "1.2" with an empty build gives "TOVO (1.2)"; build "rc" gives "TOVO (1.2) rc".
    return "TOVO (" + get_version() + ")" + (build.empty() ? "" : " " + build);
}

GtkWindow *create_application_window(client_handler &client) {
    window_client = &client;
    GtkWindow *window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, window_title().c_str());
    const GdkRectangle area = primary_work_area();
    const window_geometry geometry =
        fit_to_work_area(default_content_width, default_content_height, area.width, area.height);
    gtk_window_set_default_size(window, geometry.width, geometry.height);
    if (geometry.moved_to_origin)
        gtk_window_move(window, area.x, area.y);
    g_signal_connect(window, "delete-event", G_CALLBACK(window_delete_event), nullptr);

    GtkAccelGroup *accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accelerators);
    GtkWidget *column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(column), create_menu_bar(accelerators), FALSE, FALSE, 0);
    // The window holds its own reference to the group, so dropping this one leaves the group alive
    // for as long as the window.
    g_object_unref(accelerators);
    gtk_container_add(GTK_CONTAINER(window), column);

    // Called after the menu bar is packed, so the column already holds the menu when the view is
    // added.
    client.create_main_browser(window, GTK_BOX(column), kStartUrl);
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    return window;
}

void try_to_terminate_application(client_handler *client) {
    // A null client makes Quit a no-op.
    if (client != nullptr)
        client->request_quit();
}
