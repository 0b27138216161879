#pragma once
// TOVO's own dialogs over its windows: alerts, and the dialogs that run a
// loop of their own (gtk_dialog_run) until they are answered. Main thread only.
#include <gtk/gtk.h>

#include <string>

// Shows a warning and returns when the user has pressed OK. The launcher
// shows its alerts through this (and logs them itself).
void show_alert_dialog(const std::string &title, const std::string &text);

// Logs "Alert: <title>: <text>", shows the warning and returns at once; the
// dialog goes when the user presses OK. It is not modal: the window stays
// usable, so it can still be closed.
void show_alert_window(const std::string &title, const std::string &text);

// Runs `dialog` in a loop of its own until it is answered, and answers its
// response; end_running_dialogs() answers it GTK_RESPONSE_DELETE_EVENT.
int run_dialog(GtkDialog *dialog);

// Ends every dialog run_dialog runs: TOVO is quitting, and such a dialog's
// loop (and its grab on input) would keep it from ending until answered.
void end_running_dialogs();
