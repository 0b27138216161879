#include "frontend/engine_log.h"

#include "frontend/log_text.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace engine_log {
namespace {

// Set once and never freed: the reading thread and late engine messages may
// outlive main.
std::atomic<logger *> engine_logger{nullptr};

// WebKit's lines are outside text like any other, and they name the URLs it
// loads, which may carry a user name and password: those stay out of the
// file. `head` holds the line's first bytes, `length` counts all of them.
void write_line(logger &log, std::string &head, std::size_t &length) {
    if (head.size() == length && !head.empty() && head.back() == '\r') {
        head.pop_back();
        --length;
    }
    log.write(log_text_of_head(head, length));
    head.clear();
    length = 0;
}

// Reads until every writer has gone (never, while web processes live). Of a
// line longer than longest_line only that much is kept, and masked as a head
// cut from its line: a URL is never split in two lines of which neither shows
// it whole.
void forward_lines(int fd, logger *log) {
    char buffer[4096];
    std::string head;
    std::size_t length = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                write_line(*log, head, length);
                continue;
            }
            if (length++ < longest_line)
                head += buffer[i];
        }
    }
    if (length > 0)
        write_line(*log, head, length);
    ::close(fd);
}

} // namespace

bool capture(const std::string &path, int target_fd, std::uintmax_t rotation_size) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    auto *log = new logger(path, rotation_size);
    try {
        std::thread(forward_lines, fds[0], log).detach();
    } catch (const std::system_error &) {
        ::close(fds[0]);
        ::close(fds[1]);
        delete log;
        return false;
    }
    // dup2 leaves the new descriptor without close-on-exec: processes started
    // from here on (WebKit's) write into the pipe too.
    ::dup2(fds[1], target_fd);
    ::close(fds[1]);
    engine_logger.store(log);
    return true;
}

void write(const std::string &text) {
    if (logger *log = engine_logger.load()) {
        log->write(text);
        return;
    }
    const std::string line = text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

} // namespace engine_log
