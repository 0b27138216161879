#include "backend/model/atomic_file.h"

#include "common/logger.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv {

namespace {

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, std::string_view content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool fail(const std::string& path, const char* step, const std::string& temporary) {
    const int error = errno;
    if (!temporary.empty()) ::unlink(temporary.c_str());
    log_message("Could not write " + path + " (" + step + "): " + std::strerror(error));
    errno = error;
    return false;
}

} // namespace

bool write_file_atomically(const std::string& path, std::string_view content, durability mode) {
    std::string temporary = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return fail(path, "create", "");

    // mkostemp makes the file 0600, which suits a new file of the user's
    // project; a file being replaced keeps its own mode.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);

    if (!write_all(fd, content)) {
        ::close(fd);
        return fail(path, "write", temporary);
    }
    if (mode == durability::synced && ::fsync(fd) != 0) {
        ::close(fd);
        return fail(path, "fsync", temporary);
    }
    if (::close(fd) != 0) return fail(path, "close", temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(path, "rename", temporary);

    if (mode == durability::synced) {
        // The rename itself is durable only once the folder is.
        const int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    return true;
}

} // namespace orv
