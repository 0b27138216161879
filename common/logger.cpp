#include "common/logger.h"

#include "common/files.h"
#include "common/paths.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <vector>

logger &logger::instance(const std::string &path) {
    // Never destroyed: threads and static destructors may still log while the
    // process exits.
    static logger *const the_logger = new logger(path);
    return *the_logger;
}

logger::logger(std::string path, std::uintmax_t rotation_size)
    : path_(std::move(path)), rotation_size_(rotation_size) {}

std::string log_excerpt(std::string_view text) {
    if (text.size() <= log_excerpt_size)
        return std::string(text);
    std::string excerpt(text.substr(0, log_excerpt_size));
    excerpt += "... (" + std::to_string(text.size()) + " bytes)";
    return excerpt;
}

void append_log_line(const std::string &message, const std::string &path,
                     std::uintmax_t rotation_size) {
    std::string line;
    line.reserve(message.size() + 24);
    line += '[';
    line += timestamp_now();
    line += "] ";
    line += message;
    line += '\n';
    std::FILE *file = std::fopen(path.c_str(), "ae");
    if (!file)
        return;
    std::fwrite(line.data(), 1, line.size(), file);
    const long size = std::ftell(file);
    std::fclose(file);
    if (size >= 0 && static_cast<std::uintmax_t>(size) >= rotation_size)
        std::rename(path.c_str(), (path + ".1").c_str());
}

void logger::write(const std::string &message) {
    std::lock_guard<std::mutex> lock(mutex_);
    append_log_line(message, path_, rotation_size_);
}

void logger::truncate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::FILE *file = std::fopen(path_.c_str(), "we")) {
        std::fclose(file);
        append_log_line("Log truncated", path_);
    }
}

void logger::set_path(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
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

std::mutex &format_mutex() {
    static std::mutex *const mutex = new std::mutex;
    return *mutex;
}

} // namespace

void log_message(const std::string &message) {
    process_logger().write(message);
}

void log_printf(const char *format, ...) {
    std::lock_guard<std::mutex> lock(format_mutex());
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

void set_log_file(const std::string &folder, const std::string &file_name) {
    process_logger().set_path(path_join(folder, file_name));
}

void truncate_log() {
    process_logger().truncate();
}
