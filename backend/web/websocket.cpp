#include "backend/web/websocket.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "backend/service/api.h"
#include "backend/web/web_api.h"
#include "common/logger.h"

namespace orv {
namespace {

int port_of(const sockaddr_in &address) {
    return ntohs(address.sin_port);
}

// civetweb offers no way to close a server connection from another thread,
// and a page that has stopped reading never answers a close frame. The
// page's socket is found by its two ends and shut down: civetweb's reader
// then sees the end of the stream and closes the connection itself. The
// caller keeps civetweb from closing the socket meanwhile (page_channel's
// mutex, which the close handler also takes), so the number found cannot
// have been given to another file.
void shut_down_socket(const mg_request_info &info) {
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return;
    while (const dirent *entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == ::dirfd(folder))
            continue;
        sockaddr_in local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_size) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_size) != 0 ||
            local.sin_family != AF_INET || peer.sin_family != AF_INET)
            continue;
        char peer_text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
        if (port_of(local) == info.server_port && port_of(peer) == info.remote_port &&
            info.remote_addr == std::string_view(peer_text)) {
            ::shutdown(fd, SHUT_RDWR);
            break;
        }
    }
    ::closedir(folder);
}

// One open page: its client queue, registered with the service while the
// page is open, and a thread of its own that sends what the queue receives.
// Each page has its own sender, so a page that stops reading blocks only its
// own writes; its queue is bounded, and when it overflows or a write fails
// the page is dropped.
class page_channel {
public:
    page_channel(mg_connection *connection, api &service, open_pages &pages)
        : connection_(connection), service_(service), pages_(pages), tid_(thread_id_string()) {}

    page_channel(const page_channel &) = delete;
    page_channel &operator=(const page_channel &) = delete;

    void open() {
        log_message(tid_ + "|> Websocket ready handler");
        pages_.opened();
        service_.add_client_queue(&queue_);
        sender_ = std::thread([this] { send_texts(); });
        service_.broadcast_message("new front end connected");
    }

    // civetweb's close handler: the page has gone (or the server stops).
    void close() {
        {
            // A sender stuck in a write to a page that stopped reading ends
            // at once instead of at civetweb's write timeout.
            std::lock_guard lock(mutex_);
            gone_ = true;
            shut_down_socket(*mg_get_request_info(connection_));
        }
        queue_.quit();
        if (sender_.joinable())
            sender_.join();
        service_.remove_client_queue(&queue_);
    }

private:
    void send_texts() {
        std::string text;
        bool sent = true;
        while (sent && queue_.pop(text)) {
            log_message("Notifying client (tid: " + tid_ + "): " + log_excerpt(text));
            // civetweb reports a page that has gone with -1, not 0, and
            // serialises the writes of one connection itself.
            const int written =
                mg_websocket_write(connection_, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
            sent = written > 0 && static_cast<std::size_t>(written) >= text.size();
        }
        if (queue_.overflowed())
            log_message(tid_ + "|> Page does not keep up with its messages; dropping it");
        else if (!sent)
            log_message(tid_ + "|> Page could not be written to; dropping it");
        if (queue_.overflowed() || !sent) {
            std::lock_guard lock(mutex_);
            if (!gone_)
                shut_down_socket(*mg_get_request_info(connection_));
        }
        log_message(tid_ + "|> Quit signal received, exiting websocket handling for mg thread...");
        pages_.closed();
    }

    mg_connection *connection_;
    api &service_;
    open_pages &pages_;
    const std::string tid_;
    client_queue queue_;
    std::mutex mutex_;
    bool gone_ = false;
    std::thread sender_;
};

} // namespace

int websocket_connect_handler(const mg_connection *, void *user_data) {
    auto &web = *static_cast<web_api *>(user_data);
    const api *service = web.service;
    if (!service || service->quit_flag)
        return 1;
    // Every open page holds a civetweb worker in its reader: a bound on them
    // leaves workers for the routes.
    if (web.pages.count() >= max_open_pages) {
        log_message("Refusing websocket: " + std::to_string(max_open_pages) +
                    " pages are open already");
        return 1;
    }
    return 0;
}

void websocket_ready_handler(mg_connection *connection, void *user_data) {
    auto &web = *static_cast<web_api *>(user_data);
    api *service = web.service;
    if (!service)
        return;
    try {
        auto page = std::make_unique<page_channel>(connection, *service, web.pages);
        page->open();
        mg_set_user_connection_data(connection, page.release());
    } catch (const std::exception &e) {
        log_message(std::string("Websocket page could not be opened: ") + log_excerpt(e.what()));
        log_message(thread_id_string() +
                    "|> Unhandled exception while handling websocket! Exiting!");
    }
}

int websocket_data_handler(mg_connection *, int, char *, std::size_t, void *) {
    return 1;
}

void websocket_close_handler(const mg_connection *connection, void *) {
    auto *page = static_cast<page_channel *>(mg_get_user_connection_data(connection));
    if (!page)
        return;
    mg_set_user_connection_data(connection, nullptr);
    page->close();
    delete page;
}

} // namespace orv
