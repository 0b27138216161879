#pragma once
// The process log: one text file to which any thread appends whole lines,
// each stamped "[%Y-%m-%dT%H:%M:%S] ". Until a program picks its log file the
// log is "tovo.log" in the folder that was current when the program started.
//
// The file stays open between lines (opening and closing it for each line
// cost as much as a whole exchange with a device). Each line goes to the file
// in one append-mode write, made outside the logger's mutex, so lines from
// different threads never interleave nor wait for each other's writes, and a
// truncation or a path change takes effect with the very next line. A thread that
// logs many lines in a loop can gather them in a burst (logger::burst), which
// writes them in order, a batch per write. A file removed under the logger
// is created again within a second; one truncated under it is written from its new end. A line that
// cannot be written is dropped silently: logging never throws and never
// creates folders. Only a regular file is written: a link at the log's path
// is not followed, and a FIFO is not waited on.
//
// A file that has grown past its rotation size is renamed "<name>.1" (over
// the previous one) after the line that took it there, so the log of a
// process that runs for months, or that a client floods, stays bounded.
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// How many bytes of lines a log_burst gathers before it writes them.
inline constexpr std::size_t log_burst_size = 16u << 10;
// Where a log file is rotated.
inline constexpr std::uintmax_t log_rotation_size = 64u << 20;
// How much outside text (a request line, a body, a message to the pages) one
// log line carries.
inline constexpr std::size_t log_excerpt_size = 2048;

// The one form in which text from outside (a request, a row, a file, a
// device's reply, a user's entry) goes into a log line: control characters
// escaped (escape_control_characters), so no text can start a line of its
// own, and at most log_excerpt_size bytes of it, followed by "... (N bytes)"
// with the whole length, so no client can flood the log. The cut never splits
// a UTF-8 sequence.
std::string log_excerpt(std::string_view text);

// The same cut for text whose control characters the writer that made it has
// escaped already (a row's JSON: its line ends are the writer's own), so its
// form stays as written.
std::string log_excerpt_of_escaped(std::string_view text);

class logger {
public:
    // The first call makes the process logger with `path`; later calls return
    // the same object and ignore their argument.
    static logger &instance(const std::string &path);

    explicit logger(std::string path, std::uintmax_t rotation_size = log_rotation_size);
    ~logger();
    logger(const logger &) = delete;
    logger &operator=(const logger &) = delete;

    void write(const std::string &message);
    // Lines logged by this thread while a burst on this logger lives are
    // stamped as they come and written in order, up to log_burst_size bytes
    // in one write, when the burst fills and when it ends: a loop that logs a
    // few lines for each of thousands of items makes one system call per
    // batch, not one per line. Each line still counts towards the rotation
    // on its own, so the rotation falls after the same line as without the
    // burst. A burst made while another lives on the thread adds nothing.
    class burst {
    public:
        explicit burst(logger &target);
        ~burst();
        burst(const burst &) = delete;
        burst &operator=(const burst &) = delete;

    private:
        friend class logger;
        void flush();
        logger &target_;
        std::string text_;                 // the stamped lines not yet written
        std::vector<std::size_t> lengths_; // of each of them
    };
    // Empties the file (creating it when absent) down to the line "Log
    // truncated". False, with errno saying why, when that could not be
    // written: the file cannot be made or written at its path, or what is
    // there is not a regular file (ELOOP for a link, EINVAL for the rest).
    bool truncate();
    void set_path(const std::string &path);
    std::string path() const;

private:
    // An open log file, closed when the last thread writing to it lets go.
    struct log_file {
        explicit log_file(int descriptor) : fd(descriptor) {}
        ~log_file();
        log_file(const log_file &) = delete;
        log_file &operator=(const log_file &) = delete;
        int fd;
    };

    // Each is called with mutex_ held.
    // The file a line of `length` bytes goes to (null: dropped), counting
    // the line towards the rotation.
    std::shared_ptr<const log_file> file_for_line(std::size_t length);
    bool open_file(int extra_flags);
    // Writes the lines of `text` (of these lengths) in order, each counted
    // towards the rotation, in one write per file they go to.
    void write_lines(std::string_view text, const std::vector<std::size_t> &lengths);
    // The burst gathering this thread's lines for this logger, if any.
    burst *own_burst();
    // Writes the lines this thread has gathered for this logger, if any.
    void flush_own_burst();
    void close_file();

    mutable std::mutex mutex_;
    std::string path_;
    std::uintmax_t rotation_size_;
    std::shared_ptr<const log_file>
        file_;                 // open on path_ in append mode, or null until the next line opens it
    std::uintmax_t size_ = 0;  // of the open file, as counted since it was last looked at
    std::time_t checked_at_{}; // the second in which the open file was last looked at
};

// The process logger (default path: "tovo.log" in the start-up folder).
logger &process_logger();

// A burst (see logger::burst) on the process log.
class log_burst : public logger::burst {
public:
    log_burst() : logger::burst(process_logger()) {}
};

void log_message(const std::string &message);
// printf-style; the text is never cut, whatever its length.
void log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Debug traces are discarded.
void log_debug(const std::string &message);

// "<path>.1": where a log is rotated to, and where the log of a run that did
// not end cleanly is kept.
std::string previous_log_path(const std::string &path);
// Moves the log at `path` to previous_log_path (over an older one) before a
// new log starts there: a run that did not end cleanly left in it what
// support needs. False when there was no log to keep or it could not move.
bool keep_previous_log(const std::string &path);

void set_log_directory(const std::string &folder); // folder + "/tovo.log"
void set_log_file(const std::string &folder, const std::string &file_name);
// logger::truncate on the process log.
bool truncate_log();
