/*
 * Runs the remote-control server on a thread of its own and answers each request. reply_to refuses
 * overlong, line-ended and unknown requests. handle_open_url passes on only nonempty http or https
 * URLs free of control characters, to the loader it reads from the shared link under its mutex.
 * Accept errors back off with a doubling pause and reopen the server, and SIGINT ends the thread
 * after its reply.
 */
#include "frontend/remote_control.h"

#include "common/control_server.h"
#include "common/logger.h"
#include "frontend/log_text.h"

#include <algorithm>
#include <thread>

namespace remote_control {
namespace {

bool starts_with_case_insensitive(const std::string &text, const std::string &prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// Read as unsigned char, bytes from 0x80 up (UTF-8) pass; DEL counts as a control character.
bool holds_control_character(const std::string &text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

bool is_http_or_https(const std::string &url) {
    for (const char *scheme : {"http://", "https://"})
        if (starts_with_case_insensitive(url, scheme) && url.size() > std::string(scheme).size())
            return true;
    return false;
}

} // namespace

remote_control_link &shared_link() {
    // Made once and never destroyed, so the detached thread never uses a link that was destroyed
    // at exit.
    static remote_control_link *link = new remote_control_link;
    return *link;
}

bool url_is_loadable(const std::string &url) {
    return !holds_control_character(url) && is_http_or_https(url);
}

std::string handle_open_url(const std::string &request, remote_control_link &link) {
    std::function<void(const std::string &)> load;
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        if (!link.main_view_present)
            return "-ERR";
        // The loader is copied under the lock and called after it is released, so loading never
        // holds the link's mutex.
        load = link.load_on_main_thread;
    }
    // reply_to guarantees a space; everything after the first one is the URL, so "OPENURL  x"
    // gives " x", which fails the scheme check.
    const std::string url = request.substr(request.find(' ') + 1);
    log_message("Remote ctrl: Requesting url " + log_text(url));
    // An empty URL would blank the user interface (WebKit shows about:blank):
    // the request is acknowledged and nothing is loaded.
    if (url.empty())
        return "+OK";
    if (holds_control_character(url)) {
        log_message("Remote ctrl: refusing to load a URL that holds control characters");
        return "-ERR";
    }
    if (!is_http_or_https(url)) {
        log_message("Remote ctrl: refusing to load a URL that is not http or https");
        return "-ERR";
    }
    // Until main sets the loader it is empty: the request is acknowledged and nothing loads.
    if (load)
        load(url);
    return "+OK";
}

std::string reply_to(const std::string &request, remote_control_link &link) {
    // Only the first 4 KiB of a longer request were read: loading its cut
    // URL would load something nobody asked for.
    if (control_server::is_overlong(request))
        return "-ERR";
    // What `echo PING | nc` sends: the protocol's requests carry no line end.
    if (request.find_first_of("\r\n") != std::string::npos) {
        log_message("Remote ctrl: refused: the request holds a line end, which requests are sent "
                    "without");
        return "-ERR";
    }
    // SIGINT gets its "+OK" here; remote_control_thread ends only after sending it.
    if (request == "SIGINT" || request == "PING")
        return "+OK";
    if (request.compare(0, 7, "OPENURL") == 0 && request.find(' ') != std::string::npos)
        return handle_open_url(request, link);
    return "-ERR";
}

int remote_control_thread(remote_control_link &link, int port_number) {
    control_server server(port_number);
    server.open(port_number);
    // The pause doubles on each accept error up to longest_reopen_pause and goes back to
    // first_reopen_pause once a request arrives.
    auto pause = first_reopen_pause;
    for (;;) {
        // The wait gives up after 1 s; anything but a connection just waits again.
        if (server.wait(-1, std::chrono::milliseconds(1000)) !=
            control_server::wait_result::connection)
            continue;
        std::optional<std::string> request;
        try {
            request = server.receive();
        } catch (const control_server::accept_error &) {
            log_message("Remote ctrl: IPC server::get_request threw an exception.");
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, longest_reopen_pause);
            server.reopen();
            continue;
        }
        if (!request)
            continue;
        pause = first_reopen_pause;
        log_message("Remote ctrl: Raw request");
        log_message(log_text(*request)); // an OPENURL's password stays out of the log
        server.reply(reply_to(*request, link));
        // The reply has gone out before the server closes and the thread returns.
        if (*request == "SIGINT") {
            log_message("Remote ctrl: Exiting thread...");
            server.close();
            return 0;
        }
    }
}

void start_remote_control_thread(remote_control_link &link) {
    try {
        // The thread keeps `link` by reference, so the link must outlive it, as the
        // never-destroyed shared_link does.
        std::thread([&link] { remote_control_thread(link); }).detach();
    } catch (const std::system_error &e) {
        log_message(std::string("Remote ctrl: could not start its thread: ") +
                    log_excerpt(e.what()));
    }
}

} // namespace remote_control
