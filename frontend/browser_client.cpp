/*
 * Drives the WebKit browser of the front end: one main view packed into the GTK window, popups in
 * windows of their own, downloads through a save dialog, and page queries and console lines
 * arriving as user messages. Closing is a handshake. request_close or request_quit calls
 * watch_close, which arms a timer and asks the backend for the project's state, then asks the
 * views to close. The "close" signal reaches do_close, which either closes at once or loads the
 * quit route so the page can ask the user. If the page stays silent, close_unanswered offers to
 * quit anyway, and finish_close destroys the window. The destruction of the main view ends the GTK
 * main loop; link_ is shared with the remote-control thread under its mutex.
 */
#include "frontend/browser_client.h"

#include "common/logger.h"
#include "frontend/alert_dialog.h"
#include "frontend/backend_launcher.h"
#include "frontend/engine_log.h"
#include "frontend/local_sockets.h"
#include "frontend/log_text.h"
#include "frontend/page_query_messages.h"
#include "frontend/project_state.h"
#include "frontend/quit_shortcut.h"
#include "frontend/unanswered_close.h"

// The backend's web port on loopback; quit_route and project_saved_for_close both measure the page
// against it.
const std::string kStartUrl = "http://127.0.0.1:8080/";

const std::string &quit_route() {
    static const std::string route = kStartUrl + "#project/quit";
    return route;
}

namespace {

// Whether anything still accepts connections on the backend's web port.
bool backend_answers() {
    // Connects and closes at once: a non-negative socket means something accepted the connection,
    // and nothing is sent.
    const int s = connect_local(backend_launcher::web_port);
    close_socket(s);
    return s >= 0;
}

} // namespace

// Holds a reference on the context until the destructor. The handler id is kept so the destructor
// can disconnect "download-started", whose callback receives this.
client_handler::client_handler(WebKitWebContext *context, remote_control_link &link)
    : context_(WEBKIT_WEB_CONTEXT(g_object_ref(context))), link_(link) {
    download_handler_ =
        g_signal_connect(context_, "download-started", G_CALLBACK(download_started_signal), this);
}

client_handler::~client_handler() {
    // Pending timers are removed because their callbacks cast their data back to this; a zero id
    // means none is pending.
    for (guint timer : {close_timer_, signal_timer_})
        if (timer != 0)
            g_source_remove(timer);
    g_signal_handler_disconnect(context_, download_handler_);
    g_object_unref(context_);
}

WebKitWebView *client_handler::create_main_browser(GtkWindow *window, GtkBox *column,
                                                   const std::string &url) {
    main_window_ = window;
    // The view shares context_, so its downloads reach download_started_signal.
    auto *view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    WebKitSettings *settings = webkit_web_view_get_settings(view);
    // The remote inspector (on 127.0.0.1:8081) needs the developer extras.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    // Windows the page opens go through the "create" signal to create_popup.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // Handlers are attached before the first load, so every signal of that load is heard.
    attach(view);
    gtk_box_pack_start(column, GTK_WIDGET(view), TRUE, TRUE, 0);
    // main_view_ is still null on the first call, so this view becomes the main view.
    on_after_created(view);
    webkit_web_view_load_uri(view, url.c_str());
    return view;
}

// Main view and popups get the same handlers with this as data; each handler tells them apart by
// comparing with main_view_.
void client_handler::attach(WebKitWebView *view) {
    g_signal_connect(view, "close", G_CALLBACK(view_close_signal), this);
    g_signal_connect(view, "destroy", G_CALLBACK(view_destroyed), this);
    g_signal_connect(view, "user-message-received", G_CALLBACK(user_message_signal), this);
    g_signal_connect(view, "create", G_CALLBACK(create_signal), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(load_failed_signal), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed_signal), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated_signal),
                     this);
}

void client_handler::on_after_created(WebKitWebView *view) {
    // link_ is shared with the remote-control thread, so main_view_present changes only under its
    // mutex. The thread is started once, with the first view.
    std::lock_guard<std::mutex> lock(link_.mutex);
    if (main_view_ == nullptr) {
        main_view_ = view;
        link_.main_view_present = true;
        log_message("Creating the remote-control thread");
        remote_control::start_remote_control_thread(link_);
        log_message("Remote-control thread started...");
        return;
    }
    popups_.push_back(view);
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

void client_handler::close_browsers() {
    // A call from a thread other than the main loop's owner is re-run on the main loop through an
    // idle source.
    if (!g_main_context_is_owner(g_main_context_default())) {
        g_idle_add(
            [](gpointer self) -> gboolean {
                static_cast<client_handler *>(self)->close_browsers();
                return G_SOURCE_REMOVE;
            },
            this);
        return;
    }
    // A copy is iterated: closing a popup can destroy it, and on_before_close then erases it from
    // popups_.
    const std::vector<WebKitWebView *> popups = popups_;
    for (WebKitWebView *popup : popups)
        webkit_web_view_try_close(popup);
    if (main_view_ != nullptr)
        webkit_web_view_try_close(main_view_);
}

void client_handler::request_close() {
    // closing_ means finish_close has run, and a null main view means it is already gone: there is
    // nothing left to close.
    if (closing_ || main_view_ == nullptr)
        return;
    watch_close();
    webkit_web_view_try_close(main_view_);
}

// Unlike request_close, this closes the popups as well as the main view.
void client_handler::request_quit() {
    if (closing_)
        return;
    watch_close();
    close_browsers();
}

namespace {

// Whole seconds plus one truncated tenth: 2500 ms gives "2.5", 3000 ms gives "3", and 1050 ms
// gives "1.0".
std::string seconds_of(std::chrono::milliseconds span) {
    const long long ms = span.count();
    return std::to_string(ms / 1000) +
           (ms % 1000 == 0 ? "" : "." + std::to_string(ms % 1000 / 100));
}

} // namespace

// Only the first stop signal arms the stop_signal_grace timer. Later signals repeat the request
// without moving its deadline. signal_quit_ also makes close_cannot_be_answered and backend_ended
// quit instead of asking the user.
void client_handler::quit_on_signal() {
    if (closing_)
        return;
    if (!signal_quit_) {
        signal_quit_ = true;
        signal_timer_ = g_timeout_add(
            static_cast<guint>(stop_signal_grace.count()),
            [](gpointer self) -> gboolean {
                auto *client = static_cast<client_handler *>(self);
                client->signal_timer_ = 0;
                client->quit_without_answer("no answer within " + seconds_of(stop_signal_grace) +
                                            " s of the stop signal");
                return G_SOURCE_REMOVE;
            },
            this);
    }
    request_quit();
}

void client_handler::watch_close() {
    // A further request while one waits must not put the look off: the wait
    // counts from the first.
    if (close_timer_ != 0)
        return;
    // Each watch gets a new number. An answer that belongs to an earlier watch is dropped: if
    // watch 1's answer arrives after watch 2 began, 1 != 2 and it is ignored.
    close_heard_ = false;
    const unsigned watch = ++close_watch_;
    backend_state_.reset();
    backend_state_awaited_ = false;
    // The backend is asked now, so that its answer is there when the wait
    // ends; a hung backend costs its thread project_state_timeout.
    ask_backend_project_state_later(lifetime_, [this, watch](backend_project_state state) {
        if (watch != close_watch_)
            return;
        backend_state_ = state;
        // If the timer has already fired and close_unanswered is waiting for this answer, the
        // decision is finished here.
        if (backend_state_awaited_) {
            backend_state_awaited_ = false;
            close_unanswered();
        }
    });
    // Milliseconds, not whole seconds: GLib's seconds timer may fire a
    // second late.
    close_timer_ = g_timeout_add(
        static_cast<guint>(close_answer_timeout.count()),
        [](gpointer self) -> gboolean {
            auto *client = static_cast<client_handler *>(self);
            // Cleared before the decision, so a later request can start a new watch.
            client->close_timer_ = 0;
            client->close_unanswered();
            return G_SOURCE_REMOVE;
        },
        this);
}

void client_handler::close_unanswered() {
    if (closing_ || main_view_ == nullptr)
        return;
    const std::string waited = seconds_of(close_answer_timeout) + " s";
    // close_heard_ is set only by do_close. An unresponsive web process counts as no answer, even
    // if it heard the close.
    if (!close_heard_ || !webkit_web_view_get_is_web_process_responsive(main_view_)) {
        log_message("The page did not answer the close request within " + waited);
        close_cannot_be_answered("The page did not answer the request to close within " + waited +
                                 ".");
        return;
    }
    // The page has the close, and shows its quit dialog once the backend
    // tells it the project's state; a backend that does not answer holds it.
    if (!backend_state_) {
        // close_unanswered runs again from watch_close's callback once the backend answers.
        backend_state_awaited_ = true; // the answer is due within its own bound
        return;
    }
    if (*backend_state_ != backend_project_state::unknown)
        return; // the page asks the user, or the close has gone ahead
    log_message("The close request is unanswered after " + waited +
                ", and main does not answer either");
    close_cannot_be_answered("TOVO's \"main\" process does not answer, so the page cannot ask "
                             "whether to save the project.");
}

void client_handler::close_cannot_be_answered(const std::string &why) {
    if (signal_quit_) {
        quit_without_answer("a stop signal asked to quit, and nobody can answer");
        return;
    }
    // The existing offer is brought to the front rather than opening a second one. The "destroy"
    // handler below sets quit_offer_ back to null.
    if (quit_offer_ != nullptr) {
        gtk_window_present(GTK_WINDOW(quit_offer_));
        return;
    }
    quit_offer_ = offer_to_quit_anyway(main_window_, why, [this](bool quit) {
        if (quit)
            quit_without_answer("the user chose Quit anyway");
        else
            log_message("The user chose to wait for the page's answer");
    });
    g_signal_connect(quit_offer_, "destroy", G_CALLBACK(gtk_widget_destroyed), &quit_offer_);
}

void client_handler::quit_without_answer(const std::string &why) {
    // main_window_ is null once finish_close has run, so a second call, from the timer or the
    // dialog, does nothing.
    if (closing_ || main_window_ == nullptr)
        return;
    log_message("Quitting without the page's answer: " + why);
    finish_close();
}

void client_handler::finish_close() {
    // closing_ is set first so that request_close, request_quit and close_unanswered return early
    // from now on.
    closing_ = true;
    quit_route_pending_ = false;
    // A dialog in a loop of its own (a download's save dialog, say) holds
    // the input, and TOVO would end only once it was answered.
    close_all_dialogs();
    GtkWidget *window = GTK_WIDGET(main_window_);
    // Nulled before the destroy, which can re-enter handlers that check main_window_.
    main_window_ = nullptr;
    gtk_widget_destroy(window);
}

void client_handler::backend_ended(const std::string &how, bool cleanly) {
    // Reported once, however many times it is called. Afterwards do_close closes without asking
    // the page.
    if (backend_ended_)
        return;
    backend_ended_ = true;
    const std::string cause = how.empty() ? "" : " (" + how + ")";
    const std::string backend_log = backend_log_path();
    if (cleanly) {
        log_message("main stopped" + cause +
                    " and removed its pid file: it kept the changes in its working copy; the "
                    "window may close without the page's consent");
        show_alert_window(
            "TOVO's main process stopped",
            "TOVO's \"main\" process was asked to stop by something other than TOVO, and has "
            "stopped" +
                cause +
                ". It kept the project's unsaved changes in its working copy: they are there "
                "again, still unsaved, the next time TOVO starts. Until then the page shows no "
                "live figures, and the project cannot be saved. Please quit TOVO and start it "
                "again.");
    } else {
        log_message("main stopped unexpectedly" + cause +
                    ": the window may close without the page's consent");
        show_alert_window(
            "TOVO's main process stopped",
            "TOVO's \"main\" process stopped unexpectedly" + cause +
                ". The page no longer shows live figures, and the project cannot be saved. Please "
                "quit TOVO and start it again; changes that \"main\" had not yet written to its "
                "working copy are lost. Please send log files " +
                process_logger().path() + " and " + backend_log +
                " to support (the next start keeps the latter as " +
                previous_log_path(backend_log) + ").");
    }
    // With a stop signal pending, nobody remains who can answer, so the window closes at once.
    if (signal_quit_)
        quit_without_answer("main has ended");
}

void client_handler::load_url(const std::string &url) {
    // Does nothing once the main view has been destroyed.
    if (main_view_ != nullptr)
        webkit_web_view_load_uri(main_view_, url.c_str());
}

void client_handler::destroy_popups() {
    // The dialog's "destroy" handler sets quit_offer_ back to null.
    if (quit_offer_ != nullptr)
        gtk_widget_destroy(quit_offer_);
    // A copy is iterated because each destroy runs on_before_close, which erases the view from
    // popups_.
    const std::vector<WebKitWebView *> popups = popups_;
    for (WebKitWebView *popup : popups) {
        GtkWidget *window = gtk_widget_get_toplevel(GTK_WIDGET(popup));
        gtk_widget_destroy(window);
    }
    popups_.clear();
}

std::string client_handler::last_download_path() const {
    // The download "finished" handler writes this field under the same mutex; a copy is returned.
    std::lock_guard<std::mutex> lock(download_mutex_);
    return last_download_path_;
}

// Handles WebKit's "close" signal. Main view: closes at once when the backend has ended, the page
// agreed to quit, or the project is saved. Otherwise it loads the quit route, where the page asks
// the user, and quit_route_pending_ lets the load signals follow that load.
void client_handler::do_close(WebKitWebView *view) {
    if (view != main_view_) {
        gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view))); // popups close freely
        return;
    }
    // Records that the page received the close; close_unanswered relies on this.
    close_heard_ = true;
    if (backend_ended_ || queries_.quit_agreed() || project_saved_for_close(view)) {
        finish_close();
        return;
    }
    quit_route_pending_ = true;
    webkit_web_view_load_uri(view, quit_route().c_str());
}

// The page's own "saved" report counts only while a shipped page is shown. Elsewhere the backend
// is asked synchronously, and no answer counts as unsaved, which leads to the quit route.
bool client_handler::project_saved_for_close(WebKitWebView *view) {
    if (!queries_.project_saved())
        return false;
    const char *uri = webkit_web_view_get_uri(view);
    if (is_shipped_page(uri ? uri : ""))
        return true;
    // The page that last reported is no longer shown, and what is shown (a
    // table's JSON, another site) reports nothing: the project may have
    // changed since. The backend knows.
    const backend_project_state state = ask_backend_project_state(backend_launcher::web_port);
    log_message(std::string("Close requested away from the start page; main reports ") +
                (state == backend_project_state::saved     ? "the project saved"
                 : state == backend_project_state::unsaved ? "unsaved changes"
                                                           : "nothing (no answer)"));
    return state == backend_project_state::saved;
}

void client_handler::on_before_close(WebKitWebView *view) {
    // Main view: cleared under the lock so the remote-control thread sees it gone, then the GTK
    // main loop ends. Popup: only dropped from the list.
    if (view == main_view_) {
        {
            std::lock_guard<std::mutex> lock(link_.mutex);
            main_view_ = nullptr;
            link_.main_view_present = false;
        }
        gtk_main_quit();
        return;
    }
    for (auto it = popups_.begin(); it != popups_.end(); ++it)
        if (*it == view) {
            popups_.erase(it);
            break;
        }
}

bool client_handler::on_user_message(WebKitWebView *view, WebKitUserMessage *message) {
    const char *name = webkit_user_message_get_name(message);
    GVariant *parameters = webkit_user_message_get_parameters(message);
    // Console lines are logged only when the parameters have the expected type; the message counts
    // as handled either way.
    if (g_strcmp0(name, console_message_name) == 0) {
        if (parameters != nullptr &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE(console_message_format))) {
            const char *text = nullptr;
            g_variant_get(parameters, "(&s)", &text);
            log_message("FRONT-END: " + log_text(text));
        }
        return true;
    }
    // FALSE leaves any other message to WebKit's default handling.
    if (g_strcmp0(name, query_message_name) != 0)
        return false;
    guint64 id = 0;
    // Malformed parameters still get a reply, carrying a canceled answer and id 0.
    page_query_answer answer = canceled_query();
    if (parameters != nullptr &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE(query_message_format))) {
        GVariant *request_bytes = nullptr;
        const char *frame_uri = nullptr;
        // "@ay" returns a new reference, released below; "&s" borrows the string for as long as
        // parameters lives.
        g_variant_get(parameters, "(t@ay&s)", &id, &request_bytes, &frame_uri);
        gsize length = 0;
        const auto *data =
            static_cast<const char *>(g_variant_get_fixed_array(request_bytes, &length, 1));
        // Built with an explicit length so that embedded NUL bytes are kept; a null array gives an
        // empty request.
        const std::string request(data != nullptr ? data : "", data != nullptr ? length : 0);
        g_variant_unref(request_bytes);
        const char *view_uri = webkit_web_view_get_uri(view);
        // Both the view's URI and the sending frame's URI must be backend origins; otherwise the
        // canceled answer is sent.
        if (is_backend_origin(view_uri ? view_uri : "") && is_backend_origin(frame_uri))
            answer = queries_.on_query(request, this);
        else
            log_message("Page query from a page outside the backend refused");
    }
    // Every query is answered exactly once, handled or not.
    webkit_user_message_send_reply(
        message, webkit_user_message_new(query_reply_name,
                                         g_variant_new(query_reply_format, id, answer.success,
                                                       answer.code, answer.text.c_str())));
    return true;
}

// The related view shares the opener's web process, as WebKit requires for a window it creates.
// The returned view is WebKit's result for "create", and its window is shown only on
// "ready-to-show".
GtkWidget *client_handler::create_popup(WebKitWebView *opener) {
    auto *view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener));
    attach(view);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Ctrl+Q quits from a popup too, through the same close request.
    add_quit_shortcut(GTK_WINDOW(window), [this] { request_quit(); });
    // The popup's window is named after its page.
    g_signal_connect(view, "notify::title",
                     G_CALLBACK(+[](WebKitWebView *v, GParamSpec *, gpointer) {
                         const char *title = webkit_web_view_get_title(v);
                         GtkWidget *top = gtk_widget_get_toplevel(GTK_WIDGET(v));
                         if (title != nullptr && GTK_IS_WINDOW(top))
                             gtk_window_set_title(GTK_WINDOW(top), title);
                     }),
                     nullptr);
    g_signal_connect(view, "ready-to-show", G_CALLBACK(+[](WebKitWebView *v, gpointer) {
                         GtkWidget *top = gtk_widget_get_toplevel(GTK_WIDGET(v));
                         gtk_widget_show_all(top);
                         gtk_window_present(GTK_WINDOW(top));
                     }),
                     nullptr);
    on_after_created(view);
    return GTK_WIDGET(view);
}

// Static trampolines: GLib passes the handler as user data, and each one forwards to its member.
void client_handler::view_close_signal(WebKitWebView *view, client_handler *self) {
    self->do_close(view);
}

// A view's "destroy" serves as its before-close notice.
void client_handler::view_destroyed(WebKitWebView *view, client_handler *self) {
    self->on_before_close(view);
}

gboolean client_handler::user_message_signal(WebKitWebView *view, WebKitUserMessage *message,
                                             client_handler *self) {
    return self->on_user_message(view, message);
}

GtkWidget *client_handler::create_signal(WebKitWebView *view, WebKitNavigationAction *,
                                         client_handler *self) {
    return self->create_popup(view);
}

// Every failure is logged. Only a failure on the main view while the quit route is pending
// concerns the close. Returning FALSE leaves WebKit's default handling in place.
gboolean client_handler::load_failed_signal(WebKitWebView *view, WebKitLoadEvent, const char *uri,
                                            GError *error, client_handler *self) {
    engine_log::write("load-failed: " +
                      log_text(std::string(uri ? uri : "") + " " + (error ? error->message : "")));
    if (view != self->main_view_ || !self->quit_route_pending_)
        return FALSE;
    // Only the quit route's own failure concerns the close; any other load
    // that fails means the user has moved on, and the close is over.
    self->quit_route_pending_ = false;
    // A cancelled quit route was replaced by a newer load, which load_changed_signal already
    // treats as the user moving on.
    if (g_strcmp0(uri, quit_route().c_str()) != 0 ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        return FALSE;
    // The quit route could not load. If the backend no longer answers at all,
    // nothing is left to ask for consent; a backend that answers had only a
    // hiccup, and the user can ask again.
    if (self->backend_ended_ || !backend_answers()) {
        log_message("The quit route did not load, and main no longer answers: the window closes "
                    "without the page's consent");
        self->finish_close();
    } else {
        log_message("The quit route did not load, but main still answers: the window stays");
    }
    return FALSE;
}

// Example: a load of the quit route starting keeps it pending, its finishing clears it, and a
// start of any other URI clears it too.
void client_handler::load_changed_signal(WebKitWebView *view, WebKitLoadEvent event,
                                         client_handler *self) {
    const char *uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_FINISHED)
        engine_log::write("load-finished: " + log_text(uri ? uri : ""));
    if (view != self->main_view_)
        return;
    // The close a refused request began is over once the quit route has
    // loaded (the page asks the user from there) or another load has begun.
    if (event == WEBKIT_LOAD_FINISHED ||
        (event == WEBKIT_LOAD_STARTED && g_strcmp0(uri, quit_route().c_str()) != 0))
        self->quit_route_pending_ = false;
}

void client_handler::web_process_terminated_signal(WebKitWebView *,
                                                   WebKitWebProcessTerminationReason reason,
                                                   client_handler *) {
    // Logged only; the view is not reloaded here.
    const char *why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "exceeded its memory limit"
                          : "was terminated";
    engine_log::write(std::string("web-process-terminated: the web process ") + why);
}

namespace {

// The user's downloads folder; without one configured, ~/Downloads, as file
// managers do (never the folder TOVO happened to start in).
std::string download_folder() {
    // GLib owns the configured string; it is copied into the returned std::string.
    if (const char *configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return configured;
    char *fallback = g_build_filename(g_get_home_dir(), "Downloads", nullptr);
    std::string folder = fallback;
    g_free(fallback);
    // Creates ~/Downloads with mode 0700 if it is missing; an existing folder is left as it is.
    g_mkdir_with_parents(folder.c_str(), 0700);
    return folder;
}

// Per-download state owned by the download object: the destroy function given to
// g_object_set_data_full deletes it. failed stops the "finished" handler from recording a path.
struct download_state {
    client_handler *client;
    bool failed = false;
};

} // namespace

void client_handler::download_started_signal(WebKitWebContext *, WebKitDownload *download,
                                             client_handler *self) {
    auto *state = new download_state{self};
    g_object_set_data_full(G_OBJECT(download), "tovo-download", state,
                           [](gpointer p) { delete static_cast<download_state *>(p); });
    g_signal_connect(
        download, "decide-destination",
        G_CALLBACK(+[](WebKitDownload *d, const char *suggested, gpointer) -> gboolean {
            // The dialog has no parent window and runs to completion inside the handler; returning
            // TRUE tells WebKit the destination has been decided, including when the download was
            // cancelled.
            GtkWidget *dialog = gtk_file_chooser_dialog_new(
                "Save File", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                "_Save", GTK_RESPONSE_ACCEPT, nullptr);
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
            const std::string folder = download_folder();
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
            // A suggested name is the server's text: only its last component is offered.
            char *name = g_path_get_basename(suggested ? suggested : "download");
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name);
            g_free(name);
            if (run_dialog(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
                char *uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
                // The dialog has asked before it let an existing file be
                // chosen: the user said Replace, so the engine may overwrite.
                webkit_download_set_allow_overwrite(d, TRUE);
                webkit_download_set_destination(d, uri);
                g_free(uri);
            } else {
                webkit_download_cancel(d);
            }
            gtk_widget_destroy(dialog);
            return TRUE;
        }),
        nullptr);
    g_signal_connect(
        download, "failed", G_CALLBACK(+[](WebKitDownload *d, GError *error, gpointer) {
            auto *s =
                static_cast<download_state *>(g_object_get_data(G_OBJECT(d), "tovo-download"));
            // Marks the download so the "finished" signal, which WebKit also emits after a
            // failure, records no path.
            if (s)
                s->failed = true;
            engine_log::write("download failed: " + log_text(error ? error->message : ""));
            // A cancel in the save dialog is the user's own choice.
            if (error == nullptr || g_error_matches(error, WEBKIT_DOWNLOAD_ERROR,
                                                    WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                return;
            // A download that could not be written says why, instead of ending unseen.
            show_alert_window("Download failed",
                              std::string("The download could not be saved: ") + error->message);
        }),
        nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload *d, gpointer) {
                         // Nothing is recorded without state, after a failure, or without a
                         // destination.
                         auto *s = static_cast<download_state *>(
                             g_object_get_data(G_OBJECT(d), "tovo-download"));
                         const char *destination = webkit_download_get_destination(d);
                         if (s == nullptr || s->failed || destination == nullptr)
                             return;
                         // Converts the file URI to a local path. A URI that is not a file URI
                         // gives null, and nothing is recorded.
                         char *path = g_filename_from_uri(destination, nullptr, nullptr);
                         if (path != nullptr) {
                             // Locked because last_download_path reads this field under the same
                             // mutex.
                             std::lock_guard<std::mutex> lock(s->client->download_mutex_);
                             s->client->last_download_path_ = path;
                             g_free(path);
                         }
                     }),
                     nullptr);
}
