// TOVO, the desktop front end: makes sure it runs once, starts the backend
// `main` beside it and waits until it answers, shows the backend's user
// interface in a window, and at quit stops the backend and then itself.
#include "common/logger.h"
#include "common/paths.h"
#include "common/pid_file.h"
#include "common/user_folders.h"
#include "frontend/alert_dialog.h"
#include "frontend/application_window.h"
#include "frontend/backend_child.h"
#include "frontend/backend_launcher.h"
#include "frontend/browser_client.h"
#include "frontend/display_loss.h"
#include "frontend/engine_log.h"
#include "frontend/remote_control.h"
#include "frontend/render_extension/client_app.h"
#include "frontend/unanswered_close.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Main thread only: the client whose view OPENURL loads into.
client_handler *g_handler = nullptr;
// A stop signal came before the window existed: quit as soon as it can.
bool quit_requested = false;

// The remote inspector listens here, and only on loopback: it gives full
// script control of the page, so it keeps the trust boundary of 8080.
constexpr const char *inspector_address = "127.0.0.1:8081";

gboolean load_url_on_main_thread(gpointer data) {
    auto *url = static_cast<std::string *>(data);
    if (g_handler != nullptr)
        g_handler->load_url(*url);
    delete url;
    return G_SOURCE_REMOVE;
}

gboolean stop_signal(gpointer) {
    log_message("Stop signal received: quitting (the page may ask first, for at most " +
                std::to_string(stop_signal_grace.count() / 1000) + " s)");
    if (g_handler == nullptr || g_handler->main_browser() == nullptr) {
        quit_requested = true;
        close_all_dialogs(); // an alert of the start must not hold the quit
    } else {
        g_handler->quit_on_signal();
    }
    return G_SOURCE_CONTINUE;
}

// Runs the signal sources that are due (the loop does not turn during the start).
void dispatch_pending_signals() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Our child is reaped once a second, so the window can tell of a backend that
// ended (and a zombie never passes for a live backend). One that ended with
// 0 and removed its pid file went through its own stop, which keeps the
// changes: that is no crash.
gboolean reap_backend(gpointer) {
    if (backend_child::reap_if_exited() && g_handler != nullptr)
        g_handler->backend_ended(backend_child::how_it_ended(),
                                 backend_child::ended_with_success() &&
                                     !backend_pidfile_names(backend_child::pid()));
    return G_SOURCE_CONTINUE;
}

// The backend is started with the user's proxy settings untouched; the
// engine itself never uses a proxy to reach 127.0.0.1.
void drop_proxy_environment() {
    for (const char *name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        ::unsetenv(name);
}

void initialize_web_extensions(WebKitWebContext *context, gpointer) {
    // Our render side (window.cefQuery in every frame) is the library beside
    // this program.
    webkit_web_context_set_web_extensions_directory(context, program_folder(nullptr).c_str());
}

WebKitWebContext *create_web_context(client_app &app) {
    ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", inspector_address, 1);
    WebKitWebsiteDataManager *data = webkit_website_data_manager_new_ephemeral();
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
    WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(initialize_web_extensions),
                     nullptr);
    app.on_context_initialized(context);
    return context;
}

int finish(int code) {
    clear_frontend_stopping();
    const int c = remove_pidfile(frontend_pid_path());
    if (c != 0) {
        log_message("Could not delete tovo's pid file! remove err code: " + std::to_string(c));
        return 1;
    }
    return code;
}

} // namespace

int main(int argc, char **argv) {
    // The C locale everywhere: log stamps and numbers never depend on the user's.
    gtk_disable_setlocale();
    // The log goes to the data folder from the first line on: a message must
    // never land in whatever folder TOVO happened to be started from.
    set_log_file(app_support_dir(), "tovo_app.log");
    if (!gtk_init_check(&argc, &argv)) {
        // Without a display no alert can be shown: the one who started TOVO
        // reads the terminal, or finds the log.
        const std::string message = "Cannot open the display: TOVO needs a graphical session";
        std::fprintf(stderr, "%s\n", message.c_str());
        log_message(message);
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // From here on SIGTERM, SIGINT and SIGHUP (logout, Ctrl-C) quit through the
    // normal stop, which also stops the backend, instead of killing us.
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(s, stop_signal, nullptr);
    client_app app;
    backend_launcher::set_alert_presenter(show_alert_dialog);
    backend_launcher::set_program_folder(program_folder(argv[0]));
    // The start's waits (up to 30 s) turn the signal sources, so a stop
    // signal ends the start at once.
    backend_launcher::set_stop_check([] {
        dispatch_pending_signals();
        return quit_requested;
    });

    if (!check_single_instance())
        return 1;
    // From here on our pid file exists, and soon the backend runs: a lost
    // display must not leave either behind.
    static bool backend_launched = false;
    stop_on_display_loss([] {
        mark_frontend_stopping();
        if (backend_launched)
            stop_backend();
        else
            backend_child::stop(); // lost during the start (an alert was showing)
        clear_frontend_stopping();
        remove_pidfile(frontend_pid_path());
    });
    if (!launch_backend()) {
        if (quit_requested)
            return finish(0); // a stop signal ended the start, as asked
        remove_pidfile(frontend_pid_path());
        return 1;
    }
    backend_launched = true;
    dispatch_pending_signals();
    if (quit_requested) {
        mark_frontend_stopping();
        stop_backend();
        return finish(0);
    }

    drop_proxy_environment();
    // The engine writes its own messages to standard error: they go to
    // tovo_cef.log, where our lines about the engine's failures go too.
    engine_log::capture(path_join(app_support_dir(), "tovo_cef.log"), STDERR_FILENO);
    WebKitWebContext *context = create_web_context(app);

    remote_control_link &link = remote_control::shared_link();
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.load_on_main_thread = [](const std::string &url) {
            g_idle_add(load_url_on_main_thread, new std::string(url));
        };
    }
    auto *client = new client_handler(context, link);
    g_handler = client;
    set_alert_quit_request([] {
        if (g_handler != nullptr)
            g_handler->request_quit();
    });
    const guint reaper = g_timeout_add_seconds(1, reap_backend, nullptr);

    g_idle_add(
        [](gpointer data) -> gboolean {
            auto *created = static_cast<client_handler *>(data);
            create_application_window(*created);
            if (quit_requested)
                created->quit_on_signal();
            return G_SOURCE_REMOVE;
        },
        client);
    log_message("Initiating message loop");
    gtk_main();

    g_source_remove(reaper);
    // The window has gone; a second start meanwhile learns that this TOVO
    // is stopping, not running.
    mark_frontend_stopping();
    stop_backend();

    client->destroy_popups();
    g_handler = nullptr;
    delete client;
    g_object_unref(context);
    return finish(0);
}
