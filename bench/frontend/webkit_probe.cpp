// webkit_probe URL: the bare engine, for the front-end benchmark's baselines.
// One GTK window with one WebKit view on URL, nothing of TOVO: no launcher,
// no render library. A script message handler "bench" answers every message
// at once, so a page can time WebKit's own message round trip.
// It says on standard error why it ends early: no display, a page that did
// not load, or a web process that ended (the benchmark then runs the round
// again and keeps these messages).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

gboolean answer_message(WebKitUserContentManager *, JSCValue *value,
                        WebKitScriptMessageReply *reply, gpointer) {
    JSCValue *answer = jsc_value_new_string(jsc_value_get_context(value), "");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

gboolean load_failed(WebKitWebView *, WebKitLoadEvent, gchar *uri, GError *error, gpointer) {
    std::fprintf(stderr, "webkit_probe: %s did not load: %s\n", uri, error->message);
    // A load replaced by another is no failure of the engine.
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        std::exit(3);
    return FALSE;
}

void web_process_ended(WebKitWebView *, WebKitWebProcessTerminationReason reason, gpointer) {
    std::fprintf(stderr, "webkit_probe: the web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                      : "ended by the program");
    std::exit(4);
}

} // namespace

int main(int argc, char **argv) {
    gtk_disable_setlocale();
    if (argc < 2) {
        std::fprintf(stderr, "usage: webkit_probe URL\n");
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "webkit_probe: no display (DISPLAY=%s)\n",
                     g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "");
        return 1;
    }
    WebKitWebsiteDataManager *data = webkit_website_data_manager_new_ephemeral();
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
    WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(data);
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bench",
                     G_CALLBACK(answer_message), nullptr);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_ended), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
