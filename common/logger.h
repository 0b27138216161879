#pragma once
// The process log: one text file to which any thread appends whole lines,
// each stamped "[%Y-%m-%dT%H:%M:%S] ". Until a program picks its log file the
// log is "tovo.log" in the folder that was current when the program started.
//
// Every line is opened, written and closed under one mutex, so lines from
// different threads never interleave and a truncation or a path change takes
// effect with the very next line. A line that cannot be written is dropped
// silently: logging never throws and never creates folders.
#include <mutex>
#include <string>

class logger {
public:
    // The first call makes the process logger with `path`; later calls return
    // the same object and ignore their argument.
    static logger &instance(const std::string &path);

    explicit logger(std::string path);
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
};

// Appends one log line to the file at `path`; takes no lock itself.
void append_log_line(const std::string &message, const std::string &path);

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
