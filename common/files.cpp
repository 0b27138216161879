#include "common/files.h"

#include "common/atomic_file.h"
#include "common/file_check.h"
#include "common/paths.h"
#include "common/user_folders.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A regular file opened for reading, or -1 (errno saying why: EINVAL for
// anything else at the path). Never waits: a FIFO is not opened to wait for
// a writer, nor a device read.
int open_regular_for_reading(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // Reads of a regular file never wait anyway; the flag is dropped for a
    // file that a slow file system serves.
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

} // namespace

bool file_exists(const std::string &path) {
    const int fd = open_regular_for_reading(path);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool read_whole_file(const std::string &path, std::string &text) {
    text.clear();
    const int fd = open_regular_for_reading(path);
    if (fd < 0)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
        text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

namespace {

bool copy_into(const std::string &source, atomic_file_writer &&out) {
    const int in = open_regular_for_reading(source);
    if (in < 0)
        return false;
    out.write_from(in);
    const bool ok = out.commit();
    ::close(in);
    return ok;
}

} // namespace

bool copy_file(const std::string &source, const std::string &target) {
    return copy_into(source, atomic_file_writer(target));
}

bool copy_file(const std::string &source, const folder_handle &folder, const std::string &name) {
    return copy_into(source, atomic_file_writer(folder, name));
}

bool write_file(const std::string &content, const std::string &path) {
    return write_file_atomically(path, content);
}

std::string temp_file_folder() {
    return path_join(app_support_dir(), "tmp");
}

std::string temp_file_name() {
    const std::string folder = temp_file_folder();
    ::mkdir(folder.c_str(), 0700);
    // Never into a folder a link names, nor one of another user's.
    if (!check_own_folder(folder).usable()) {
        errno = ENOTDIR;
        return "";
    }
    std::string name = path_join(folder, "tmp-XXXXXX");
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return "";
    ::close(fd);
    return name;
}

std::string copy_to_temp_file(const std::string &source) {
    std::string name = temp_file_name();
    if (name.empty())
        return name;
    if (!copy_file(source, name)) {
        ::unlink(name.c_str());
        return "";
    }
    return name;
}

std::string timestamp_now() {
    return timestamp_of(std::time(nullptr));
}

std::string timestamp_of(std::time_t time) {
    std::tm local{};
    ::localtime_r(&time, &local);
    char text[80];
    // "%H:%M:%S" rather than "%X": the same in the C locale, and immune to a
    // toolkit that switches the locale.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return std::string(text, n);
}
