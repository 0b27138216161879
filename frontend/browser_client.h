#pragma once
// The client of the front end's browser views (the main view and the popups
// its pages open): it tracks them, answers the page queries, runs the close
// protocol of the main view, logs the pages' console messages and engine
// events (addresses without their user information, outside text capped and
// escaped), and offers every download through a save dialog. Main thread only.
#include "frontend/page_queries.h"
#include "frontend/project_state.h"
#include "frontend/remote_control.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <optional>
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

    // The window's close button: the close request for the main view.
    void request_close();
    // Quit (Ctrl+Q in any of our windows, the menu): the close request for
    // every view, unless the close is under way already. Either request that
    // gets no answer within close_answer_timeout is looked into, and TOVO
    // offers to quit anyway when the page or the backend no longer answers.
    void request_quit();
    // A stop signal (SIGTERM, SIGINT, SIGHUP): the quit request, but TOVO
    // quits without an answer once stop_signal_grace has passed, or as soon
    // as the page or the backend is found not to answer.
    void quit_on_signal();

    bool closing() const override { return closing_; }
    // Asks every view to close: the popups in order, then the main view. From
    // another thread it moves itself to the main thread first.
    void close_browsers() override;

    WebKitWebView *main_browser() const { return main_view_; }
    GtkWindow *main_window() const { return main_window_; }
    const tovo_query_handler &query_handler() const { return queries_; }

    // Our backend child has ended (`how`, as backend_child says) while the
    // window was open: the user is told, and the window may close without
    // the page's consent, since nothing can answer the quit route any more.
    // `cleanly`: it went through its own stop (exit code 0, its pid file
    // removed), which kept the changes in its working copy; else it crashed
    // or was killed.
    void backend_ended(const std::string &how, bool cleanly);

    // Loads `url` into the main view if it still exists.
    void load_url(const std::string &url);

    // Windows of popups that outlived the main view, and TOVO's own dialogs.
    void destroy_popups();

    std::string last_download_path() const;

private:
    void attach(WebKitWebView *view);
    void on_after_created(WebKitWebView *view);
    // The main view asks to close (after its unload handlers): allow or refuse.
    void do_close(WebKitWebView *view);
    // The close goes ahead: the main window goes, and so does any dialog
    // whose own loop would keep TOVO from ending.
    void finish_close();
    // Starts (again) the wait for an answer to a close request.
    void watch_close();
    // No answer came within close_answer_timeout: why not?
    void close_unanswered();
    // Nobody can answer the close (`why`, a sentence for the user).
    void close_cannot_be_answered(const std::string &why);
    void quit_without_answer(const std::string &why);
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
    // The wait for an answer to a close request (0: none), and whether the
    // page has heard of it (its unload handlers ran).
    guint close_timer_ = 0;
    bool close_heard_ = false;
    // The backend's answer to the project status route, asked at the request
    // that began the wait (numbered, so a late answer to an earlier wait is
    // dropped); whether the wait has ended and waits for that answer.
    unsigned close_watch_ = 0;
    std::optional<backend_project_state> backend_state_;
    bool backend_state_awaited_ = false;
    // A stop signal asked to quit; the grace after which TOVO quits anyway.
    bool signal_quit_ = false;
    guint signal_timer_ = 0;
    GtkWidget *quit_offer_ = nullptr;
    // Answers that come back on the main loop look whether this client still
    // lives through it.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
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
