#include "backend/web/websocket.h"

#include <civetweb.h>

#include <exception>
#include <mutex>
#include <string>

#include "backend/service/api.h"
#include "backend/web/web_api.h"
#include "common/logger.h"

namespace orv {
namespace {

// Every frame the backend writes, to any page, is written under this one lock.
std::mutex &send_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Keeps the page's queue registered, and the page counted, exactly while its
// handler runs.
class registered_queue {
public:
    registered_queue(api &service, open_pages &pages) : service_(service), pages_(pages) {
        pages_.opened();
        service_.add_client_queue(&queue_);
    }
    ~registered_queue() {
        service_.remove_client_queue(&queue_);
        pages_.closed();
    }
    registered_queue(const registered_queue &) = delete;
    registered_queue &operator=(const registered_queue &) = delete;
    client_queue &queue() { return queue_; }

private:
    api &service_;
    open_pages &pages_;
    client_queue queue_;
};

void serve_page(mg_connection *connection, api &service, client_queue &queue,
                const std::string &tid) {
    log_message(tid + "|> Websocket ready handler");
    service.broadcast_message("new front end connected");
    std::string text;
    while (queue.pop(text)) {
        // A failure with one message must not take the page's channel down.
        try {
            log_message("Notifying client (tid: " + tid + "): " + text);
            // civetweb reports a page that has gone with -1, not 0.
            if (websocket_send_text(connection, text) <= 0)
                queue.quit();
        } catch (const std::exception &e) {
            log_message(tid + "|> Could not notify client: " + e.what());
        }
    }
    log_message(tid + "|> Quit signal received, exiting websocket handling for mg thread...");
}

} // namespace

int websocket_connect_handler(const mg_connection *, void *web) {
    const api *service = static_cast<web_api *>(web)->service;
    return service && !service->quit_flag ? 0 : 1;
}

void websocket_ready_handler(mg_connection *connection, void *user_data) {
    auto &web = *static_cast<web_api *>(user_data);
    api *service = web.service;
    if (!service)
        return;
    const std::string tid = thread_id_string();
    try {
        registered_queue page(*service, web.pages);
        serve_page(connection, *service, page.queue(), tid);
    } catch (...) {
        log_message(tid + "|> Unhandled exception while handling websocket! Exiting!");
        service->quit();
    }
}

int websocket_data_handler(mg_connection *, int, char *, std::size_t, void *) {
    return 1;
}

int websocket_send_text(mg_connection *connection, std::string_view text) {
    std::lock_guard lock(send_mutex());
    return mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
}

int websocket_close(mg_connection *connection) {
    std::lock_guard lock(send_mutex());
    return mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, nullptr, 0);
}

} // namespace orv
