// No fortified inline recv: this file defines the process's recv.
#undef _FORTIFY_SOURCE
#include "backend/web/civetweb_reads.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "backend/web/websocket_frame_heads.h"

namespace orv {
namespace {

// civetweb's request buffer (its max_request_size, 16 KiB): it reads no more
// than this before it has found the end of a request head.
constexpr std::size_t request_buffer = 16384;

struct connection_reads;

// A plain pointer, so that threads that are no worker of civetweb's pay one
// load for each recv; it points at the worker's own record once the worker
// serves a connection.
thread_local connection_reads *worker_connection = nullptr;

// One worker's connection. Only that worker touches it.
struct connection_reads {
    ~connection_reads() { worker_connection = nullptr; } // the worker ends
    bool noting = false; // from init_connection until the head is no longer wanted
    int socket = -1;     // the connection's: the first one read after init_connection
    std::string noted;   // what was read, while noting
    std::optional<websocket_frame_heads> heads;
    std::function<void(std::uint64_t)> refuse;
    bool refusal_told = false;

    void reset() {
        noting = false;
        socket = -1;
        noted.clear();
        heads.reset();
        refuse = {};
        refusal_told = false;
    }
};

connection_reads &this_workers_connection() {
    thread_local connection_reads reads;
    worker_connection = &reads;
    return reads;
}

using recv_function = ssize_t (*)(int, void *, size_t, int);

ssize_t system_recv(int fd, void *buffer, size_t size, int flags) {
    // The next definition: the C library's (or a sanitizer's in front of it).
    static const auto next = reinterpret_cast<recv_function>(::dlsym(RTLD_NEXT, "recv"));
    if (next)
        return next(fd, buffer, size, flags);
    return ::syscall(SYS_recvfrom, fd, buffer, size, flags, nullptr, nullptr);
}

// The page's reads end: its reading side is shut, so civetweb reads the end
// of the stream and closes the page, and nothing more of what it sends is
// taken.
ssize_t end_page_reads(connection_reads &reads, int fd) {
    if (!reads.refusal_told) {
        reads.refusal_told = true;
        if (reads.refuse)
            reads.refuse(reads.heads->announced());
    }
    ::shutdown(fd, SHUT_RD);
    return 0;
}

} // namespace

int note_connection_reads(const mg_connection *, void **) {
    connection_reads &reads = this_workers_connection();
    reads.reset();
    reads.noting = true;
    return 0;
}

bool watch_page_frames(std::uint64_t max_payload,
                       std::function<void(std::uint64_t announced)> refuse) {
    connection_reads *reads = worker_connection;
    if (!reads || !reads->noting)
        return false;
    const auto head = request_head_length(reads->noted);
    if (!head)
        return false;
    reads->noting = false;
    reads->heads.emplace(max_payload);
    reads->refuse = std::move(refuse);
    reads->heads->follow(std::string_view(reads->noted).substr(*head));
    reads->noted.clear();
    return true;
}

void stop_watching_page_frames() {
    if (connection_reads *reads = worker_connection)
        reads->reset();
}

} // namespace orv

// Every recv of the process. A worker's reads of its own connection are
// noted or followed; everything else passes straight through.
extern "C" ssize_t recv(int fd, void *buffer, size_t size, int flags) {
    using namespace orv;
    connection_reads *reads = worker_connection;
    if (!reads || (!reads->noting && !reads->heads) || (flags & MSG_PEEK) ||
        (reads->socket >= 0 && fd != reads->socket))
        return system_recv(fd, buffer, size, flags);
    if (reads->heads && reads->heads->refused())
        return end_page_reads(*reads, fd);
    const ssize_t received = system_recv(fd, buffer, size, flags);
    if (received <= 0)
        return received;
    const int error = errno;
    reads->socket = fd;
    const std::string_view bytes(static_cast<const char *>(buffer),
                                 static_cast<std::size_t>(received));
    if (reads->noting) {
        if (reads->noted.size() + bytes.size() <= request_buffer) {
            reads->noted.append(bytes);
        } else {
            // A request's body: no upgrade request is this long.
            reads->noting = false;
            reads->noted.clear();
        }
    }
    if (reads->heads && !reads->heads->follow(bytes))
        return end_page_reads(*reads, fd);
    errno = error;
    return received;
}
