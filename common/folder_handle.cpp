#include "common/folder_handle.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include <dirent.h>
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
    auto operator<=>(const identity &) const = default;
};

identity identity_of(const struct stat &info) {
    return {info.st_dev, info.st_ino};
}

// More folders than an installation and a data folder hold: a tree that
// goes on longer cannot be searched whole, and a guard then refuses.
constexpr std::size_t max_guarded_folders = 100000;

// Whether the folder at `top`, or any folder below it, is one of `wanted`.
// Links are not followed; mounts are entered. Folders met before are not
// searched again (bind mounts can make loops). Also true when the search
// runs out of `budget` or of descriptors: what it could not look at might
// have been the one. Only one folder is open at a time.
bool subtree_meets(const std::string &top, const std::set<identity> &wanted,
                   std::set<identity> &seen, std::size_t &budget) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
        const std::string path = std::move(pending.back());
        pending.pop_back();
        const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
                return true;
            continue; // gone meanwhile, or not ours to read
        }
        struct stat info {};
        if (::fstat(folder, &info) != 0 || !seen.insert(identity_of(info)).second) {
            ::close(folder);
            continue;
        }
        if (wanted.count(identity_of(info)) || budget-- == 0) {
            ::close(folder);
            return true;
        }
        DIR *listing = ::fdopendir(folder); // owns `folder` from here
        if (listing == nullptr) {
            ::close(folder);
            continue;
        }
        while (const dirent *entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != ".." &&
                (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN))
                pending.push_back(path + "/" + entry->d_name);
        }
        ::closedir(listing);
    }
    return false;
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
    // This folder and every folder above it, by identity.
    std::set<identity> chain;
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0)
        return true;
    identity here = identity_of(info);
    folder_handle current = duplicate();
    for (int depth = 0;; ++depth) {
        if (depth >= max_folder_depth || !current.is_open())
            return true;
        chain.insert(here);
        folder_handle parent(::openat(current.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent.is_open() || ::fstat(parent.fd(), &info) != 0)
            return true;
        const identity up = identity_of(info);
        if (up == here)
            break; // the root: its ".." is itself
        here = up;
        current = std::move(parent);
    }
    // A guarded folder or any folder inside it may be reached by another
    // path too: a bind mount gives it a second place with another parent, so
    // every one of them is looked for in the chain, not only the top.
    std::set<identity> seen;
    std::size_t budget = max_guarded_folders;
    for (const std::string &folder : folders) {
        if (folder.empty())
            continue;
        // The guarded folder itself may be reached through a link.
        char resolved[PATH_MAX];
        if (::realpath(folder.c_str(), resolved) == nullptr)
            continue; // not there: nothing can lie in it
        if (subtree_meets(resolved, chain, seen, budget))
            return true;
    }
    return false;
}
