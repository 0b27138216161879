/*
 * Shows warning dialogs, either blocking until OK is pressed or left open as non-modal alerts, and
 * keeps both kinds in lists so close_all_dialogs can end them at quit. run_dialog pushes each
 * nested gtk_dialog_run onto a stack and pops it when the loop returns; an alert leaves its list
 * through its destroy handler.
 */
#include "frontend/alert_dialog.h"

#include "common/logger.h"
#include "frontend/quit_shortcut.h"

#include <vector>

namespace {

// The dialogs run_dialog runs, innermost last.
std::vector<GtkDialog *> running_dialogs;
// The alerts show_alert_window shows, until they go.
std::vector<GtkWidget *> alert_windows;
// Empty until set_alert_quit_request is called; Ctrl+Q in an alert then does nothing.
std::function<void()> alert_quit_request;

GtkWidget *new_warning(const std::string &title, const std::string &text) {
    GtkWidget *dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    return dialog;
}

} // namespace

void show_alert_dialog(const std::string &title, const std::string &text) {
    GtkWidget *dialog = new_warning(title, text);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_present(GTK_WINDOW(dialog));
    run_dialog(GTK_DIALOG(dialog));
    // Running the pending events clears the destroyed dialog off the screen before the caller goes
    // on.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending())
        gtk_main_iteration();
}

void show_alert_window(const std::string &title, const std::string &text) {
    log_message("Alert: " + title + ": " + text);
    GtkWidget *dialog = new_warning(title, text);
    alert_windows.push_back(dialog);
    // OK destroys the dialog, and the destroy handler then erases it from alert_windows, so the
    // list holds only live alerts.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(
        dialog, "destroy",
        G_CALLBACK(+[](GtkWidget *gone, gpointer) { std::erase(alert_windows, gone); }), nullptr);
    add_quit_shortcut(GTK_WINDOW(dialog), [] {
        if (alert_quit_request)
            alert_quit_request();
    });
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

void set_alert_quit_request(std::function<void()> quit) {
    alert_quit_request = std::move(quit);
}

int run_dialog(GtkDialog *dialog) {
    running_dialogs.push_back(dialog);
    const int response = gtk_dialog_run(dialog);
    running_dialogs.pop_back();
    return response;
}

void close_all_dialogs() {
    // Answering makes gtk_dialog_run return; run_dialog pops the entry then, not this loop.
    for (GtkDialog *dialog : running_dialogs)
        gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
    // A copy is walked because each destroy erases its alert from alert_windows during the loop.
    for (GtkWidget *alert : std::vector<GtkWidget *>(alert_windows))
        gtk_widget_destroy(alert);
}
