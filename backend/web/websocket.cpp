#include "backend/web/websocket.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "backend/service/api.h"
#include "backend/web/civetweb_reads.h"
#include "backend/web/http_reply.h"
#include "backend/web/request_access.h"
#include "backend/web/web_api.h"
#include "common/logger.h"
#include "common/thread_shortage.h"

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

// What a page may send in one message. Pages send nothing the backend
// reads; the bound keeps a page from making it hold more than a request
// body's worth. civetweb keeps each frame whole until it is handed over: a
// frame whose head announces more is refused as soon as its head has come
// (civetweb_reads.h), a message of fragments once they have passed it.
constexpr std::size_t max_page_message = max_request_body;

// The close code of a message that is too big to process (RFC 6455, 7.4.1).
constexpr unsigned close_message_too_big = 1009;

// Every open page has a sender thread of its own.
thread_shortage page_senders("Page sender",
                             "pages that open meanwhile are closed, and open again by themselves");

// One open page: its place among the open pages, taken at its upgrade and
// given back as soon as it has closed; its client queue, registered with the
// service while the page is open; and a thread of its own that sends what
// the queue receives. Each page has its own sender, so a page that stops
// reading blocks only its own writes; its queue is bounded, and when it
// overflows or a write fails the page is dropped.
class page_channel {
public:
    page_channel(mg_connection *connection, api &service, web_api &web)
        : connection_(connection), service_(service), pages_(web.pages), places_(web.places),
          tid_(thread_id_string()) {}

    page_channel(const page_channel &) = delete;
    page_channel &operator=(const page_channel &) = delete;

    // False when the page cannot be served: no thread could be started for
    // its sender (a task limit; logged once per shortage). The page opens
    // again, as it does after any closed websocket.
    bool open() {
        log_message(tid_ + "|> Websocket ready handler");
        pages_.opened();
        try {
            sender_ = page_senders.start([this] { send_texts(); });
        } catch (...) {
            pages_.closed();
            throw;
        }
        if (!sender_.joinable()) {
            pages_.closed();
            return false;
        }
        service_.add_client_queue(&queue_);
        service_.broadcast_message("new front end connected");
        return true;
    }

    // civetweb's close handler: the page has gone (or the server stops).
    void close() {
        give_back_place();
        {
            // A sender stuck in a write to a page that stopped reading ends
            // at once instead of at civetweb's write timeout.
            std::lock_guard lock(mutex_);
            gone_ = true;
            if (sender_.joinable())
                shut_down_socket(*mg_get_request_info(connection_));
        }
        queue_.quit();
        if (sender_.joinable())
            sender_.join();
        service_.remove_client_queue(&queue_);
    }

    // A frame the page sent; false when the page is to be closed because its
    // message has grown past max_page_message.
    bool received(int bits, std::size_t length) {
        const int opcode = bits & 0x0F;
        if (opcode == MG_WEBSOCKET_OPCODE_TEXT || opcode == MG_WEBSOCKET_OPCODE_BINARY)
            message_size_ = 0;
        else if (opcode != MG_WEBSOCKET_OPCODE_CONTINUATION)
            return true; // control frames are no part of a message
        message_size_ += length;
        if (message_size_ > max_page_message) {
            log_message(tid_ + "|> Page sent a message of more than " +
                        std::to_string(max_page_message) + " bytes; closing it");
            close_as_too_big();
            return false;
        }
        if (bits & 0x80) // the message's last frame
            message_size_ = 0;
        return true;
    }

    // civetweb's reader has read the head of a frame that announces more
    // than max_page_message (a control frame: more than 125 bytes); none of
    // its payload is taken.
    void refuse_frame(std::uint64_t announced) {
        log_message(tid_ + "|> Page announced a frame of " + std::to_string(announced) +
                    " bytes, more than a page may send; closing it");
        close_as_too_big();
    }

private:
    void give_back_place() {
        if (holds_place_)
            places_.give_back();
        holds_place_ = false;
    }

    // Nothing follows the close frame: the sender stops first.
    void close_as_too_big() {
        queue_.quit();
        std::lock_guard lock(write_mutex_);
        closing_ = true;
        const char code[2] = {static_cast<char>(close_message_too_big >> 8),
                              static_cast<char>(close_message_too_big & 0xFF)};
        mg_websocket_write(connection_, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, code, sizeof code);
    }

    // Sends one text; false when it could not be written whole or the page
    // is being closed.
    bool send(const std::string &text) {
        std::lock_guard lock(write_mutex_);
        if (closing_)
            return false;
        // civetweb reports a page that has gone with -1, not 0, and
        // serialises the writes of one connection itself.
        const int written =
            mg_websocket_write(connection_, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
        return written > 0 && static_cast<std::size_t>(written) >= text.size();
    }

    void send_texts() {
        std::string text;
        bool sent = true;
        while (sent && queue_.pop(text)) {
            log_message("Notifying client (tid: " + tid_ + "): " + log_excerpt(text));
            sent = send(text);
        }
        // A write refused because the page is being closed as too big is no
        // failure of the page's.
        bool write_failed;
        {
            std::lock_guard lock(write_mutex_);
            write_failed = !sent && !closing_;
        }
        if (queue_.overflowed())
            log_message(tid_ + "|> Page does not keep up with its messages; dropping it");
        else if (write_failed)
            log_message(tid_ + "|> Page could not be written to; dropping it");
        if (queue_.overflowed() || write_failed) {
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
    page_places &places_;
    const std::string tid_;
    bool holds_place_ = true; // civetweb's callbacks of this connection only
    client_queue queue_;
    std::mutex mutex_; // with gone_: the socket is shut down only while civetweb keeps it
    bool gone_ = false;
    std::mutex write_mutex_; // with closing_: no text follows the close frame
    bool closing_ = false;
    std::size_t message_size_ = 0; // of the message being received (civetweb's reader only)
    std::thread sender_;
};

// Refuses an upgrade with an answer the page can read; civetweb then closes
// the connection without one of its own.
int refuse_upgrade(const mg_connection *connection, std::string_view why) {
    log_message("Refusing websocket: " + std::string(why));
    send_unavailable(const_cast<mg_connection *>(connection), why);
    return 1;
}

} // namespace

int websocket_connect_handler(const mg_connection *connection, void *user_data) {
    auto &web = *static_cast<web_api *>(user_data);
    // The routes refuse such an upgrade before this; should one come here,
    // whatever read its body took bytes civetweb's frame reader never sees,
    // and the page's frames could not be followed.
    if (announces_body(connection)) {
        log_message("Refusing websocket: its upgrade request announces a body");
        return send_bad_request(const_cast<mg_connection *>(connection),
                                "websocket upgrade with a body");
    }
    api *service = web.service;
    if (!service || service->quit_flag)
        return refuse_upgrade(connection, "shutting down");
    // Every open page holds a civetweb worker in its reader: a bound on them
    // leaves workers for the routes.
    if (!web.places.take(max_open_pages))
        return refuse_upgrade(connection,
                              std::to_string(max_open_pages) + " pages are open already");
    page_channel *page = nullptr;
    try {
        page = new page_channel(const_cast<mg_connection *>(connection), *service, web);
        // The page's frames are followed from here, on this worker, which
        // reads them; the close handler stops that before the page goes.
        if (const std::string why = watch_page_frames(
                max_page_message,
                [page](std::uint64_t announced) { page->refuse_frame(announced); });
            !why.empty())
            throw std::runtime_error("the frames it sends cannot be followed: " + why);
    } catch (const std::exception &e) {
        stop_watching_page_frames();
        delete page;
        web.places.give_back();
        return refuse_upgrade(connection, log_excerpt(e.what()));
    }
    // The page holds its place from here; civetweb hands it to the ready and
    // close callbacks, or to connection_closing when the upgrade fails in
    // between.
    mg_set_user_connection_data(connection, page);
    return 0;
}

void websocket_ready_handler(mg_connection *connection, void *) {
    auto *page = static_cast<page_channel *>(mg_get_user_connection_data(connection));
    if (!page)
        return;
    try {
        if (!page->open())
            shut_down_socket(*mg_get_request_info(connection));
    } catch (const std::exception &e) {
        // The close handler still ends what did start.
        log_message(std::string("Websocket page could not be opened: ") + log_excerpt(e.what()));
        log_message(thread_id_string() +
                    "|> Unhandled exception while handling websocket! Exiting!");
        shut_down_socket(*mg_get_request_info(connection));
    }
}

int websocket_data_handler(mg_connection *connection, int bits, char *, std::size_t length,
                           void *) {
    auto *page = static_cast<page_channel *>(mg_get_user_connection_data(connection));
    return !page || page->received(bits, length) ? 1 : 0;
}

void websocket_close_handler(const mg_connection *connection, void *) {
    stop_watching_page_frames();
    auto *page = static_cast<page_channel *>(mg_get_user_connection_data(connection));
    if (!page)
        return;
    mg_set_user_connection_data(connection, nullptr);
    page->close();
    delete page;
}

void forget_unopened_page(const mg_connection *connection) {
    websocket_close_handler(connection, nullptr);
}

} // namespace orv
