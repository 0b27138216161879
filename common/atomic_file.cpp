#include "common/atomic_file.h"

#include "common/logger.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// mkostemp replaces the six X with letters and digits.
constexpr std::string_view temporary_marker = ".tmp-";
constexpr std::string_view temporary_pattern = ".tmp-XXXXXX";
constexpr std::size_t temporary_suffix_length = 6;

std::string folder_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_temporary_of(std::string_view entry, std::string_view base) {
    if (entry.size() != base.size() + temporary_pattern.size() || !entry.starts_with(base))
        return false;
    entry.remove_prefix(base.size());
    if (!entry.starts_with(temporary_marker))
        return false;
    entry.remove_prefix(temporary_marker.size());
    for (const char c : entry)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return entry.size() == temporary_suffix_length;
}

} // namespace

atomic_file_writer::atomic_file_writer(std::string path)
    : path_(std::move(path)), temporary_(path_ + std::string(temporary_pattern)) {
    // mkostemp makes the file 0600 with O_EXCL: nobody else can have it.
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        temporary_.clear();
        fail("create");
        return;
    }
    // A file being replaced keeps its own mode.
    struct stat old {};
    if (::stat(path_.c_str(), &old) == 0)
        ::fchmod(fd_, old.st_mode & 07777);
}

atomic_file_writer::~atomic_file_writer() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
}

bool atomic_file_writer::fail(const char *step) {
    if (failed_step_ == nullptr) {
        failed_step_ = step;
        failed_errno_ = errno;
    }
    return false;
}

void atomic_file_writer::write(std::string_view bytes) {
    if (failed_step_ != nullptr)
        return;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool atomic_file_writer::write_from(int fd) {
    char buffer[64 * 1024];
    while (failed_step_ == nullptr) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("read");
        }
        write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return false;
}

bool atomic_file_writer::commit(durability mode) {
    if (failed_step_ == nullptr && mode == durability::synced && ::fsync(fd_) != 0)
        fail("fsync");
    if (fd_ >= 0) {
        if (::close(fd_) != 0)
            fail("close");
        fd_ = -1;
    }
    if (failed_step_ == nullptr && ::rename(temporary_.c_str(), path_.c_str()) != 0)
        fail("rename");
    if (failed_step_ != nullptr) {
        log_message("Could not write " + log_excerpt(path_) + " (" + failed_step_ +
                    "): " + std::strerror(failed_errno_));
        return false;
    }
    temporary_.clear(); // renamed: nothing left to remove
    if (mode == durability::synced) {
        // The rename itself is durable only once the folder is.
        const int folder = ::open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    return true;
}

bool write_file_atomically(const std::string &path, std::string_view content, durability mode) {
    atomic_file_writer writer(path);
    writer.write(content);
    return writer.commit(mode);
}

int remove_stale_temporaries(const std::string &path) {
    const std::string folder = folder_of(path);
    const std::string base = name_of(path);
    DIR *listing = ::opendir(folder.c_str());
    if (listing == nullptr)
        return 0;
    int removed = 0;
    while (const dirent *entry = ::readdir(listing)) {
        if (!is_temporary_of(entry->d_name, base))
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    if (removed > 0)
        log_message("Removed " + std::to_string(removed) + " unfinished temporary file" +
                    (removed == 1 ? "" : "s") + " of " + path);
    return removed;
}
