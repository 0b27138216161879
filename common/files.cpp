#include "common/files.h"

#include "common/paths.h"
#include "common/user_folders.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t new_file_mode = 0644;

std::string folder_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes a temporary file next to `target`, lets `fill` write it, flushes it
// to disk and renames it over the target.
template <class Fill> bool replace_file(const std::string &target, Fill fill) {
    std::string temp = folder_of(target) + "/." + base_name(target) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat old_file {};
    const mode_t mode =
        ::stat(target.c_str(), &old_file) == 0 ? (old_file.st_mode & 07777) : new_file_mode;
    bool ok = fill(fd) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

} // namespace

bool file_exists(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool copy_file(const std::string &source, const std::string &target) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const bool ok = replace_file(target, [in](int out) {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n == 0)
                return true;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (!write_all(out, buffer, static_cast<std::size_t>(n)))
                return false;
        }
    });
    ::close(in);
    return ok;
}

bool write_file(const std::string &content, const std::string &path) {
    return replace_file(
        path, [&content](int fd) { return write_all(fd, content.data(), content.size()); });
}

std::string temp_file_name() {
    const std::string folder = path_join(app_support_dir(), "tmp");
    ::mkdir(folder.c_str(), 0700);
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
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[80];
    // "%H:%M:%S" rather than "%X": the same in the C locale, and immune to a
    // toolkit that switches the locale.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return std::string(text, n);
}
