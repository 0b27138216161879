#pragma once
// TOVO's own dialogs over its windows: alerts, and the dialogs that run a
// loop of their own (gtk_dialog_run) until they are answered. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <string>

// Shows a warning and returns when the user has pressed OK. The launcher
// shows its alerts through this (and logs them itself).
void show_alert_dialog(const std::string &title, const std::string &text);

// Logs "Alert: <title>: <text>", shows the warning and returns at once; the
// dialog goes when the user presses OK, or at close_all_dialogs. It is not
// modal: the window stays usable, so it can still be closed. Ctrl+Q in it
// calls what set_alert_quit_request gave.
void show_alert_window(const std::string &title, const std::string &text);
void set_alert_quit_request(std::function<void()> quit);

// Runs `dialog` in a loop of its own until it is answered, and answers its
// response; close_all_dialogs() answers it GTK_RESPONSE_DELETE_EVENT.
int run_dialog(GtkDialog *dialog);

// TOVO is quitting: ends every dialog run_dialog runs (its loop, and its grab
// on input, would keep TOVO from ending until it was answered) and every
// alert show_alert_window shows.
void close_all_dialogs();
