#include "common/folder_handle.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Deeper than any real folder tree: a walk that goes on longer is not
// climbing towards the root.
constexpr int max_folder_depth = 4096;

struct identity {
    dev_t device;
    ino_t inode;
    bool operator==(const identity &) const = default;
};

identity identity_of(const struct stat &info) {
    return {info.st_dev, info.st_ino};
}

} // namespace

folder_handle::folder_handle(const std::string &path)
    : fd_(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

folder_handle::~folder_handle() {
    if (fd_ >= 0)
        ::close(fd_);
}

folder_handle::folder_handle(folder_handle &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

folder_handle &folder_handle::operator=(folder_handle &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

folder_handle folder_handle::duplicate() const {
    return folder_handle(fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1);
}

bool folder_handle::has_entry(const std::string &name) const {
    struct stat info {};
    return fd_ >= 0 && ::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool folder_handle::has_regular_file(const std::string &name) const {
    struct stat info {};
    return fd_ >= 0 && ::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode);
}

bool folder_handle::lies_within(const std::vector<std::string> &folders) const {
    std::vector<identity> guarded;
    for (const std::string &folder : folders) {
        struct stat info {};
        if (!folder.empty() && ::stat(folder.c_str(), &info) == 0)
            guarded.push_back(identity_of(info));
    }
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0)
        return true;
    identity here = identity_of(info);
    folder_handle current = duplicate();
    for (int depth = 0; depth < max_folder_depth && current.is_open(); ++depth) {
        for (const identity &folder : guarded)
            if (here == folder)
                return true;
        folder_handle parent(::openat(current.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent.is_open() || ::fstat(parent.fd(), &info) != 0)
            return true;
        const identity up = identity_of(info);
        if (up == here)
            return false; // the root: its ".." is itself
        here = up;
        current = std::move(parent);
    }
    return true;
}
