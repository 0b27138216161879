// No fortified inline recv: this file defines the process's recv.
#undef _FORTIFY_SOURCE
#include "backend/web/civetweb_reads.h"

#include <civetweb.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "backend/web/websocket_frame_heads.h"

namespace orv {
namespace {

struct connection_reads;

// A plain pointer, so that threads that are no worker of civetweb's pay one
// load for each recv; it points at the worker's own record once the worker
// serves a connection.
thread_local connection_reads *worker_connection = nullptr;

// One worker's connection. Only that worker touches it.
struct connection_reads {
    ~connection_reads() { worker_connection = nullptr; } // the worker ends
    bool noting = false; // from init_connection until it is known whether it is a page
    int socket = -1;     // the connection's: the first one read after init_connection
    std::string noted;   // what was read, while noting
    std::optional<std::size_t> head_length; // once `noted` holds a whole head
    std::string unfollowable;               // why its frames cannot be followed
    std::optional<websocket_frame_heads> heads;
    std::function<void(std::uint64_t)> refuse;
    bool refusal_told = false;

    void reset() {
        noting = false;
        socket = -1;
        noted.clear();
        head_length.reset();
        unfollowable.clear();
        heads.reset();
        refuse = {};
        refusal_told = false;
    }

    // What the worker read of its connection before it became a page, if it
    // does.
    void note(std::string_view bytes) {
        if (head_length) {
            // civetweb reads nothing past a whole head before the connect
            // handler: this was another reader (a request body thrown away),
            // and civetweb's frame reader never sees what it took.
            stop_noting("its connection was read past its request head before it became a page");
        } else if (noted.size() + bytes.size() > civetweb_request_buffer) {
            stop_noting("its request head did not fit civetweb's request buffer");
        } else {
            const std::size_t before = noted.size();
            noted.append(bytes);
            head_length = request_head_length(noted, before >= 3 ? before - 3 : 0);
        }
    }

    void stop_noting(std::string why) {
        noting = false;
        noted.clear();
        unfollowable = std::move(why);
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

#if __ELF_NATIVE_CLASS == 64
constexpr auto symbol_of(ElfW(Xword) info) {
    return ELF64_R_SYM(info);
}
#else
constexpr auto symbol_of(ElfW(Word) info) {
    return ELF32_R_SYM(info);
}
#endif

// Where civetweb's calls of recv go: what its library's relocations of recv
// hold (Debian's is bound as it loads; one bound lazily goes where the
// process's lookup of recv leads), the first that is not ours when they
// differ; nullptr when its library names no recv (it reads some other way,
// or civetweb is no library of its own).
const void *civetweb_recv_binding() {
    const void *ours = reinterpret_cast<const void *>(&::recv);
    Dl_info info{};
    link_map *library = nullptr;
    if (!::dladdr1(reinterpret_cast<const void *>(&mg_version), &info,
                   reinterpret_cast<void **>(&library), RTLD_DL_LINKMAP) ||
        !library || !library->l_ld)
        return nullptr;
    const ElfW(Addr) base = library->l_addr;
    // The C library adjusts these entries by the load address, unless the
    // dynamic section is read-only.
    const auto at = [base](ElfW(Addr) value) { return value < base ? base + value : value; };
    const ElfW(Sym) *symbols = nullptr;
    const char *names = nullptr;
    struct relocations {
        ElfW(Addr) start = 0;
        std::size_t size = 0;
    } rela, plt;
    bool plt_rela = false;
    for (const ElfW(Dyn) *entry = library->l_ld; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
        case DT_SYMTAB:
            symbols = reinterpret_cast<const ElfW(Sym) *>(at(entry->d_un.d_ptr));
            break;
        case DT_STRTAB:
            names = reinterpret_cast<const char *>(at(entry->d_un.d_ptr));
            break;
        case DT_RELA:
            rela.start = at(entry->d_un.d_ptr);
            break;
        case DT_RELASZ:
            rela.size = entry->d_un.d_val;
            break;
        case DT_JMPREL:
            plt.start = at(entry->d_un.d_ptr);
            break;
        case DT_PLTRELSZ:
            plt.size = entry->d_un.d_val;
            break;
        case DT_PLTREL:
            plt_rela = entry->d_un.d_val == DT_RELA;
            break;
        default:
            break;
        }
    }
    if (!symbols || !names)
        return nullptr;
    if (!plt_rela)
        plt = {}; // not the kind of relocations looked at: none are found
    const void *bound = nullptr;
    for (const relocations &table : {rela, plt}) {
        const auto *first = reinterpret_cast<const ElfW(Rela) *>(table.start);
        for (std::size_t i = 0; table.start && i < table.size / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela) &relocation = first[i];
            const auto symbol = symbol_of(relocation.r_info);
            if (symbol == 0 || std::strcmp(names + symbols[symbol].st_name, "recv") != 0)
                continue;
            const void *slot = *reinterpret_cast<void *const *>(base + relocation.r_offset);
            Dl_info slot_info{};
            if (::dladdr(slot, &slot_info) && slot_info.dli_fbase == info.dli_fbase)
                slot = ::dlsym(RTLD_DEFAULT, "recv"); // not bound yet
            if (!bound || slot != ours)
                bound = slot;
        }
    }
    return bound;
}

} // namespace

std::string page_reads_refusal(std::string_view version, const void *civetweb_recv) {
    if (version != civetweb_version_examined)
        return "civetweb " + std::string(version) +
               " runs, and a page's frames are followed only through the reads of civetweb " +
               std::string(civetweb_version_examined);
    if (!civetweb_recv)
        return "civetweb's library calls no recv that could be found";
    if (civetweb_recv != reinterpret_cast<const void *>(&::recv))
        return "civetweb's recv is not this process's";
    return {};
}

const std::string &page_reads_refusal() {
    static const std::string why =
        page_reads_refusal(mg_version() ? mg_version() : "", civetweb_recv_binding());
    return why;
}

int note_connection_reads(const mg_connection *, void **) {
    connection_reads &reads = this_workers_connection();
    reads.reset();
    reads.noting = true;
    return 0;
}

std::string watch_page_frames(std::uint64_t max_payload,
                              std::function<void(std::uint64_t announced)> refuse) {
    if (const std::string &why = page_reads_refusal(); !why.empty())
        return why;
    connection_reads *reads = worker_connection;
    if (!reads)
        return "its worker noted nothing it read";
    if (!reads->unfollowable.empty())
        return reads->unfollowable;
    if (!reads->noting)
        return "its worker noted nothing it read";
    if (!reads->head_length)
        return "its request head was not seen whole";
    reads->noting = false;
    reads->heads.emplace(max_payload);
    reads->refuse = std::move(refuse);
    reads->heads->follow(std::string_view(reads->noted).substr(*reads->head_length));
    reads->noted.clear();
    return {};
}

void stop_watching_page_frames() {
    if (connection_reads *reads = worker_connection)
        reads->reset();
}

} // namespace orv

// Every recv of the process. A worker's reads of its own connection are
// noted or followed; everything else (other threads, other sockets, peeks)
// passes straight through.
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
    if (reads->noting)
        reads->note(bytes);
    if (reads->heads && !reads->heads->follow(bytes))
        return end_page_reads(*reads, fd);
    errno = error;
    return received;
}
