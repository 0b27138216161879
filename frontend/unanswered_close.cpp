/*
 * Asks the backend for its project state on a worker thread and hands the answer back on the GTK
 * main loop, and shows a warning dialog that lets the user wait or quit anyway. Neither blocks the
 * main thread; both report through callbacks.
 */
#include "frontend/unanswered_close.h"

#include "common/logger.h"
#include "frontend/backend_launcher.h"
#include "frontend/quit_shortcut.h"

#include <system_error>
#include <thread>

namespace {

struct backend_answer {
    // Only watched, not kept: if the owner has expired by delivery time, the callback is dropped.
    std::weak_ptr<void> owner;
    std::function<void(backend_project_state)> done;
    backend_project_state state;
};

// Runs once (it returns G_SOURCE_REMOVE) and frees the answer whether or not the callback runs.
gboolean deliver_backend_answer(gpointer data) {
    const std::unique_ptr<backend_answer> answer(static_cast<backend_answer *>(data));
    if (!answer->owner.expired())
        answer->done(answer->state);
    return G_SOURCE_REMOVE;
}

} // namespace

void ask_backend_project_state_later(std::weak_ptr<void> owner,
                                     std::function<void(backend_project_state)> done) {
    auto *answer =
        new backend_answer{std::move(owner), std::move(done), backend_project_state::unknown};
    // If the thread cannot start, the callback runs at once on the caller's thread with state
    // unknown, before this function returns.
    try {
        std::thread([answer] {
            // The blocking query runs off the main thread; the answer is handed to the main loop
            // only after its state is written.
            answer->state = ask_backend_project_state(backend_launcher::web_port);
            g_idle_add(deliver_backend_answer, answer);
        }).detach();
    } catch (const std::system_error &e) {
        log_message(std::string("Could not ask main for the project's state: ") + e.what());
        deliver_backend_answer(answer);
    }
}

GtkWidget *offer_to_quit_anyway(GtkWindow *parent, const std::string &why,
                                std::function<void(bool quit)> answered) {
    const std::string title = "Quit TOVO anyway?";
    const std::string text =
        why +
        " If you quit anyway, TOVO gives its \"main\" process up to a minute to stop: it keeps "
        "the unsaved changes in its working copy, and they are there again, still unsaved, the "
        "next time TOVO starts. A \"main\" that has not stopped by then is ended, and changes it "
        "had not yet written to its working copy are lost.";
    log_message("Alert: " + title + ": " + text);
    // No stock buttons: Wait maps to reject and Quit anyway to accept, and accept is the default,
    // so Enter quits.
    GtkWidget *dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                               GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Wait", GTK_RESPONSE_REJECT, "_Quit anyway",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // Owned by the signal connection and deleted by its destroy notifier when the dialog is
    // destroyed.
    auto *callback = new std::function<void(bool)>(std::move(answered));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog *d, int response, gpointer data) {
            // Copied because destroying the dialog deletes the original; any response other than
            // accept, closing the window included, answers false.
            const auto answer = *static_cast<std::function<void(bool)> *>(data);
            gtk_widget_destroy(GTK_WIDGET(d)); // frees `data`
            answer(response == GTK_RESPONSE_ACCEPT);
        }),
        callback,
        [](gpointer data, GClosure *) { delete static_cast<std::function<void(bool)> *>(data); },
        GConnectFlags(0));
    // Ctrl+Q asks to quit in every TOVO window; here that is the answer.
    add_quit_shortcut(GTK_WINDOW(dialog),
                      [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT); });
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    return dialog;
}
