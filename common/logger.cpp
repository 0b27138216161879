#include "common/logger.h"

#include "common/files.h"
#include "common/paths.h"
#include "common/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

logger &logger::instance(const std::string &path) {
    // Never destroyed: threads and static destructors may still log while the
    // process exits.
    static logger *const the_logger = new logger(path);
    return *the_logger;
}

logger::logger(std::string path, std::uintmax_t rotation_size)
    : path_(std::move(path)), rotation_size_(rotation_size) {}

namespace {

// The first log_excerpt_size bytes of `text` (which is longer), less a UTF-8
// sequence that the cut would split: when the byte after the cut continues a
// sequence, the cut moves back to that sequence's lead byte (at most three
// bytes back, as a sequence is at most four long).
std::string_view excerpt_head(std::string_view text) {
    const auto continues = [&](std::size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    std::size_t end = log_excerpt_size;
    for (int step = 0; step < 3 && end > 0 && continues(end); ++step)
        --end;
    return text.substr(0, end);
}

std::string with_length(std::string excerpt, std::size_t length) {
    excerpt += "... (" + std::to_string(length) + " bytes)";
    return excerpt;
}

} // namespace

std::string log_excerpt(std::string_view text) {
    if (text.size() <= log_excerpt_size)
        return escape_control_characters(std::string(text));
    return with_length(escape_control_characters(std::string(excerpt_head(text))), text.size());
}

std::string log_excerpt_of_escaped(std::string_view text) {
    if (text.size() <= log_excerpt_size)
        return std::string(text);
    return with_length(std::string(excerpt_head(text)), text.size());
}

namespace {

// Writes all of `text`, going on after a short write or a signal; false when
// the file takes no more (disk full, I/O error).
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

logger::log_file::~log_file() {
    ::close(fd);
}

logger::~logger() = default;

bool logger::open_file(int extra_flags) {
    // O_APPEND: every write lands at the file's current end, so a file that
    // someone truncated under us is written from its new end, not past a hole,
    // and lines written at once by several threads never overlap.
    // O_NOFOLLOW and O_NONBLOCK: a link at the log's path is never followed
    // (the file it names would be appended to, or truncated), and a FIFO is
    // never waited on; only a regular file is written.
    const int fd = ::open(path_.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                              O_CLOEXEC | extra_flags,
                          0666);
    if (fd < 0)
        return false;
    auto file = std::make_shared<const log_file>(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return false;
    }
    file_ = std::move(file);
    size_ = static_cast<std::uintmax_t>(status.st_size);
    checked_at_ = std::time(nullptr);
    return true;
}

void logger::close_file() {
    file_.reset();
}

std::shared_ptr<const logger::log_file> logger::file_for_line(std::size_t length) {
    // A system call costs about as much as writing the line itself, so the
    // file's state is looked at once a second, not for every line: a file
    // removed under us (by hand, or by a tool that moves logs away) would
    // swallow every later line, so a new one is started at the path; a file
    // truncated under us is already written from its new end (O_APPEND) and
    // only its size, counted for the rotation, is taken again.
    const std::time_t now = std::time(nullptr);
    if (file_ && now != checked_at_) {
        struct stat status {};
        if (::fstat(file_->fd, &status) != 0 || status.st_nlink == 0) {
            close_file();
        } else {
            size_ = static_cast<std::uintmax_t>(status.st_size);
            checked_at_ = now;
        }
    }
    if (!file_ && !open_file(0))
        return nullptr; // no folder, no right to write: the line is dropped
    std::shared_ptr<const log_file> file = file_;
    size_ += length;
    if (size_ >= rotation_size_) {
        // This line still goes to the file it filled, now "<name>.1", as do
        // lines other threads are writing to it; the next line opens a fresh
        // file at the path.
        close_file();
        std::rename(path_.c_str(), previous_log_path(path_).c_str());
    }
    return file;
}

namespace {

// The stamp of the current second, made once a second per thread: a thread
// that logs thousands of lines does not format the same time for each.
const std::string &current_stamp() {
    thread_local std::time_t stamped_at = -1;
    thread_local std::string stamp;
    const std::time_t now = std::time(nullptr);
    if (now != stamped_at) {
        stamp = timestamp_of(now);
        stamped_at = now;
    }
    return stamp;
}

// Appends the line for `message`, stamped, to `text`.
void append_stamped_line(std::string &text, const std::string &message) {
    text += '[';
    text += current_stamp();
    text += "] ";
    text += message;
    text += '\n';
}

std::string stamped_line(const std::string &message) {
    std::string line;
    line.reserve(message.size() + 24);
    append_stamped_line(line, message);
    return line;
}

} // namespace

namespace {

// The burst gathering this thread's lines, if any.
thread_local logger::burst *active_burst = nullptr;

} // namespace

logger::burst::burst(logger &target) : target_(target) {
    if (active_burst == nullptr)
        active_burst = this;
}

logger::burst::~burst() {
    if (active_burst != this)
        return;
    flush();
    active_burst = nullptr;
}

void logger::burst::flush() {
    if (text_.empty())
        return;
    target_.write_lines(text_, lengths_);
    text_.clear();
    lengths_.clear();
}

void logger::write_lines(std::string_view text, const std::vector<std::size_t> &lengths) {
    // The files the lines go to, each with the run of lines it takes: a
    // rotation within the run starts a new file for the lines after it.
    std::vector<std::pair<std::shared_ptr<const log_file>, std::size_t>> runs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::size_t length : lengths) {
            std::shared_ptr<const log_file> file = file_for_line(length);
            if (!runs.empty() && runs.back().first == file)
                runs.back().second += length;
            else
                runs.emplace_back(std::move(file), length);
        }
    }
    for (const auto &[file, length] : runs) {
        if (file)
            write_all(file->fd, text.substr(0, length));
        text.remove_prefix(length);
    }
}

logger::burst *logger::own_burst() {
    return active_burst != nullptr && &active_burst->target_ == this ? active_burst : nullptr;
}

void logger::flush_own_burst() {
    if (burst *gathering = own_burst())
        gathering->flush();
}

void logger::write(const std::string &message) {
    if (burst *gathering = own_burst()) {
        const std::size_t before = gathering->text_.size();
        append_stamped_line(gathering->text_, message);
        gathering->lengths_.push_back(gathering->text_.size() - before);
        if (gathering->text_.size() >= log_burst_size)
            gathering->flush();
        return;
    }
    const std::string line = stamped_line(message);
    std::shared_ptr<const log_file> file;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file = file_for_line(line.size());
    }
    // The write itself is made outside the mutex: threads that log while they
    // talk to amplifiers do not queue behind each other's system calls. The
    // file stays open while any thread still writes to it, and the kernel
    // appends each write whole.
    if (file)
        write_all(file->fd, line);
}

bool logger::truncate() {
    // Lines gathered before the truncation go before it, as written lines do.
    flush_own_burst();
    std::lock_guard<std::mutex> lock(mutex_);
    close_file();
    if (!open_file(O_TRUNC))
        return false;
    const std::string line = stamped_line("Log truncated");
    const auto file = file_for_line(line.size());
    return file && write_all(file->fd, line);
}

void logger::set_path(const std::string &path) {
    flush_own_burst();
    std::lock_guard<std::mutex> lock(mutex_);
    close_file();
    path_ = path;
}

std::string logger::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

logger &process_logger() {
    static logger &the_logger = logger::instance(path_join(current_directory(), "tovo.log"));
    return the_logger;
}

namespace {

// Fixes the default log folder to the one current at start-up, before main()
// could change it.
[[maybe_unused]] logger &startup_logger = process_logger();

} // namespace

void log_message(const std::string &message) {
    process_logger().write(message);
}

void log_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        process_logger().write(std::string("log_printf: cannot format \"") + format + "\"");
        return;
    }
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    process_logger().write(std::string(buffer.data()));
}

void log_debug(const std::string &) {}

void set_log_directory(const std::string &folder) {
    process_logger().set_path(path_join(folder, "tovo.log"));
}

std::string previous_log_path(const std::string &path) {
    return path + ".1";
}

bool keep_previous_log(const std::string &path) {
    return std::rename(path.c_str(), previous_log_path(path).c_str()) == 0;
}

void set_log_file(const std::string &folder, const std::string &file_name) {
    process_logger().set_path(path_join(folder, file_name));
}

bool truncate_log() {
    return process_logger().truncate();
}
