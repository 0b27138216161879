#include "backend/web/civetweb_server.h"

#include <civetweb.h>

#include <mutex>

#include "backend/service/api.h"
#include "backend/web/body_pace.h"
#include "backend/web/civetweb_reads.h"
#include "backend/web/http_reply.h"
#include "backend/web/request_access.h"
#include "backend/web/rest_routes.h"
#include "backend/web/web_api.h"
#include "backend/web/websocket.h"
#include "common/logger.h"

namespace orv {
namespace {

// How long the stop lets the pages take their last texts; a page that does
// not read holds its handler in a socket write at most this long before
// civetweb's own stop ends it.
constexpr std::chrono::milliseconds last_words_timeout{2000};

// A page that sends nothing for this long is pinged.
constexpr std::chrono::milliseconds page_ping_interval{5000};

int log_civetweb_message(const mg_connection *, const char *message) {
    // Its messages may quote a request target.
    log_message("civetweb: " + logged_target(message ? message : ""));
    return 1;
}

// The connection data of a connection that civetweb answered with an error
// of its own (no page has its connection data then).
char answered_by_civetweb;

int note_civetweb_error(mg_connection *connection, int, const char *) {
    if (!mg_get_user_connection_data(connection))
        mg_set_user_connection_data(connection, &answered_by_civetweb);
    return 1; // civetweb sends its error page
}

web_api &web_of(const mg_connection *connection) {
    return *static_cast<web_api *>(mg_get_user_data(mg_get_context(connection)));
}

// A worker took a connection and is about to read its head, which must come
// within its deadline (head_deadline.h); a page's frame heads are read before
// civetweb takes their payloads (civetweb_reads.h).
int connection_opened(const mg_connection *connection, void **connection_data) {
    *connection_data = nullptr;
    note_connection_reads(connection, connection_data);
    web_of(connection).body_pace.connection_opened(connection);
    return 0;
}

// Every connection ends here, answered or not. civetweb calls no route for a
// request whose target is no path of this server ("*", an absolute URL of
// another server) and closes it without a word: it is answered here, unless
// civetweb found a fault of its own in the request and answered that. So is
// a connection whose head was cut for its deadline before any of it came:
// civetweb answers 400 only when it had read part of a head. Nothing else
// writes to the connection by now, and what the client sends later is read
// by nobody, so the answer here is the only one.
void connection_closing(const mg_connection *connection) {
    const bool head_cut = web_of(connection).body_pace.connection_closing(connection);
    if (mg_get_user_connection_data(connection) == &answered_by_civetweb)
        return;
    forget_unopened_page(connection);
    if (head_cut) {
        send_bad_request(const_cast<mg_connection *>(connection), "request head too slow");
        return;
    }
    const mg_request_info *info = mg_get_request_info(connection);
    if (unanswered_target(info)) {
        log_refused_target(info);
        send_bad_request(const_cast<mg_connection *>(connection), "request target not served");
    }
}

} // namespace

std::unique_ptr<civetweb_server> civetweb_server::start(web_api &web, const std::string &web_folder,
                                                        const std::string &listening_ports) {
    static std::once_flag library_ready;
    std::call_once(library_ready, [] { mg_init_library(0); });

    mg_callbacks callbacks{};
    callbacks.begin_request = begin_request_handler;
    callbacks.log_message = log_civetweb_message;
    callbacks.init_connection = connection_opened;
    callbacks.connection_close = connection_closing;
    callbacks.http_error = note_civetweb_error;
    // Connections close after each reply, as the front end and its start-up
    // probe expect.
    //
    // Workers: every open page holds one (max_open_pages of them at most),
    // every request in progress another. A client that sends its request
    // head slowly, or not at all, loses its worker at civetweb's read
    // deadline, or at the head's deadline while many do (head_deadline.h);
    // one whose body falls behind its pace (body_pace.h) loses it as soon as
    // it does, so senders that stall cannot leave the routes without one. An
    // open page that answers nothing, not even a ping, is closed after a few
    // silent rounds.
    //
    // Without the domain check, an absolute request target that names this
    // port reaches the routes, which serve it only when it names this server.
    //
    // One request a connection, and the request buffer named here, are what
    // the following of a page's frames relies on (civetweb_reads.h).
    const std::string threads = std::to_string(web_worker_threads);
    const std::string queued = std::to_string(web_connection_queue);
    const std::string read_deadline = std::to_string(request_read_deadline.count());
    const std::string page_silence = std::to_string(page_ping_interval.count());
    const std::string request_buffer = std::to_string(civetweb_request_buffer);
    const char *options[] = {"document_root",
                             web_folder.c_str(),
                             "listening_ports",
                             listening_ports.c_str(),
                             "enable_keep_alive",
                             "no",
                             "num_threads",
                             threads.c_str(),
                             "connection_queue",
                             queued.c_str(),
                             "request_timeout_ms",
                             read_deadline.c_str(),
                             "websocket_timeout_ms",
                             page_silence.c_str(),
                             "enable_websocket_ping_pong",
                             "yes",
                             "enable_auth_domain_check",
                             "no",
                             "max_request_size",
                             request_buffer.c_str(),
                             nullptr};
    mg_context *context = mg_start(&callbacks, &web, options);
    if (!context)
        return nullptr;
    if (const std::string &why = page_reads_refusal(); !why.empty())
        log_message("Websocket pages will be refused: " + why);
    mg_server_port port{};
    if (mg_get_server_ports(context, 1, &port) == 1)
        web.body_pace.watch_heads_on(port.port);
    mg_set_websocket_handler(context, "**", websocket_connect_handler, websocket_ready_handler,
                             websocket_data_handler, websocket_close_handler, &web);
    return std::unique_ptr<civetweb_server>(new civetweb_server(context, web));
}

civetweb_server::~civetweb_server() {
    stop();
}

void civetweb_server::stop() {
    if (!context_)
        return;
    // civetweb refuses writes as soon as its stop begins.
    if (!web_.pages.wait_all_closed(last_words_timeout))
        log_message("Stopping web server while pages are still being notified");
    mg_stop(context_);
    context_ = nullptr;
}

void open_pages::opened() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void open_pages::closed() {
    std::lock_guard lock(mutex_);
    --count_;
    changed_.notify_all();
}

bool open_pages::wait_all_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

bool page_places::take(int limit) {
    std::lock_guard lock(mutex_);
    if (taken_ >= limit)
        return false;
    ++taken_;
    return true;
}

void page_places::give_back() {
    std::lock_guard lock(mutex_);
    --taken_;
}

std::string civetweb_server::version() const {
    return mg_version();
}

void connect_web_api(service_hooks &hooks, web_api &web) {
    hooks.start_web_server = [&web](api &service,
                                    const std::string &web_folder) -> std::unique_ptr<web_server> {
        web.service = &service;
        return civetweb_server::start(web, web_folder, web_listening_ports);
    };
    hooks.build_notification = [&web](const std::string &table, const model &stored_row,
                                      const std::vector<std::string> &changed) {
        return web.subscriptions.build_notification(table, stored_row, changed);
    };
    hooks.request_id_reused = [&web](int id) { web.subscriptions.forget("requests", id); };
}

} // namespace orv
