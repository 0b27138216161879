#pragma once
// The process log: one text file to which any thread appends whole lines,
// each stamped "[%Y-%m-%dT%H:%M:%S] ". Until a program picks its log file the
// log is "tovo.log" in the folder that was current when the program started.
//
// Every line is opened, written and closed under one mutex, so lines from
// different threads never interleave and a truncation or a path change takes
// effect with the very next line. A line that cannot be written is dropped
// silently: logging never throws and never creates folders.
//
// A file that has grown past its rotation size is renamed "<name>.1" (over
// the previous one) after the line that took it there, so the log of a
// process that runs for months, or that a client floods, stays bounded.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// Where a log file is rotated.
inline constexpr std::uintmax_t log_rotation_size = 64u << 20;
// How much outside text (a request line, a body, a message to the pages) one
// log line carries.
inline constexpr std::size_t log_excerpt_size = 2048;

// `text` when it is at most log_excerpt_size bytes long, else its first
// log_excerpt_size bytes followed by "... (N bytes)" with the whole length.
std::string log_excerpt(std::string_view text);

class logger {
public:
    // The first call makes the process logger with `path`; later calls return
    // the same object and ignore their argument.
    static logger &instance(const std::string &path);

    explicit logger(std::string path, std::uintmax_t rotation_size = log_rotation_size);
    logger(const logger &) = delete;
    logger &operator=(const logger &) = delete;

    void write(const std::string &message);
    // Empties the file (creating it when absent) down to the line "Log truncated".
    void truncate();
    void set_path(const std::string &path);
    std::string path() const;

private:
    mutable std::mutex mutex_;
    std::string path_;
    std::uintmax_t rotation_size_;
};

// Appends one log line to the file at `path`, then rotates the file when it
// has reached `rotation_size` bytes; takes no lock itself.
void append_log_line(const std::string &message, const std::string &path,
                     std::uintmax_t rotation_size = log_rotation_size);

// The process logger (default path: "tovo.log" in the start-up folder).
logger &process_logger();

void log_message(const std::string &message);
// printf-style; the text is never cut, whatever its length.
void log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Debug traces are discarded.
void log_debug(const std::string &message);

void set_log_directory(const std::string &folder); // folder + "/tovo.log"
void set_log_file(const std::string &folder, const std::string &file_name);
void truncate_log();
