#pragma once
// The client of the front end's browser views (the main view and the popups
// its pages open): it tracks them, answers the page queries, runs the close
// protocol of the main view, logs the pages' console messages and engine
// events (addresses without their user information, outside text capped and
// escaped), and offers every download through a save dialog. Main thread only.
#include "frontend/page_queries.h"
#include "frontend/remote_control.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <string>
#include <vector>

// "http://127.0.0.1:8080/": the backend's web user interface.
extern const std::string kStartUrl;
// kStartUrl + "#project/quit": where the page asks the user before a close.
const std::string &quit_route();

class client_handler : public page_query_client {
public:
    client_handler(WebKitWebContext *context, remote_control_link &link);
    ~client_handler() override;
    client_handler(const client_handler &) = delete;
    client_handler &operator=(const client_handler &) = delete;

    // Makes the main view at the end of `column` (inside `window`) and starts
    // loading `url`; the view exists at once, so the remote-control thread
    // starts here too.
    WebKitWebView *create_main_browser(GtkWindow *window, GtkBox *column, const std::string &url);

    // Quit (Ctrl+Q in any of our windows, the menu, a stop signal): the close
    // request for every view, unless the close is under way already.
    void request_quit();

    bool closing() const override { return closing_; }
    // Asks every view to close: the popups in order, then the main view. From
    // another thread it moves itself to the main thread first.
    void close_browsers() override;

    WebKitWebView *main_browser() const { return main_view_; }
    GtkWindow *main_window() const { return main_window_; }
    const tovo_query_handler &query_handler() const { return queries_; }

    // The backend has ended: nothing can answer the quit route any more, so
    // the window may close without the page's consent.
    void backend_has_ended();
    bool backend_ended() const { return backend_ended_; }

    // Loads `url` into the main view if it still exists.
    void load_url(const std::string &url);

    // Windows of popups that outlived the main view.
    void destroy_popups();

    std::string last_download_path() const;

private:
    void attach(WebKitWebView *view);
    void on_after_created(WebKitWebView *view);
    // The main view asks to close (after its unload handlers): allow or refuse.
    void do_close(WebKitWebView *view);
    // Whether a close may go ahead without asking: the shipped page, while it
    // is shown, has reported the project saved; on any other page the
    // backend must say so too (asked here, on the main thread, bounded).
    bool project_saved_for_close(WebKitWebView *view);
    void on_before_close(WebKitWebView *view);
    bool on_user_message(WebKitWebView *view, WebKitUserMessage *message);
    GtkWidget *create_popup(WebKitWebView *opener);

    static void view_close_signal(WebKitWebView *view, client_handler *self);
    static void view_destroyed(WebKitWebView *view, client_handler *self);
    static gboolean user_message_signal(WebKitWebView *view, WebKitUserMessage *message,
                                        client_handler *self);
    static GtkWidget *create_signal(WebKitWebView *view, WebKitNavigationAction *action,
                                    client_handler *self);
    static gboolean load_failed_signal(WebKitWebView *view, WebKitLoadEvent event, const char *uri,
                                       GError *error, client_handler *self);
    static void load_changed_signal(WebKitWebView *view, WebKitLoadEvent event,
                                    client_handler *self);
    static void web_process_terminated_signal(WebKitWebView *view,
                                              WebKitWebProcessTerminationReason reason,
                                              client_handler *self);
    static void download_started_signal(WebKitWebContext *context, WebKitDownload *download,
                                        client_handler *self);

    WebKitWebContext *context_;
    remote_control_link &link_;
    GtkWindow *main_window_ = nullptr;
    WebKitWebView *main_view_ = nullptr;
    std::vector<WebKitWebView *> popups_;
    bool closing_ = false;
    bool backend_ended_ = false;
    // The quit route is being loaded because of a refused close request; if
    // it cannot even be loaded and the backend no longer answers, the close
    // goes ahead. Cleared once that close is over: the route has loaded, or
    // another load has begun or failed.
    bool quit_route_pending_ = false;
    tovo_query_handler queries_;
    gulong download_handler_ = 0;

    mutable std::mutex download_mutex_;
    std::string last_download_path_;
};
