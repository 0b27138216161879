#include "common/file_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string kind_of(mode_t mode) {
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "a special file";
}

file_check unusable(std::string cause) {
    return {file_check::state::unusable, std::move(cause)};
}

std::string owner_name(uid_t uid) {
    if (const passwd *entry = ::getpwuid(uid))
        return entry->pw_name;
    return std::to_string(uid);
}

// The system's text for `error`; for a refused access also whose the file
// is and its mode, which is what the user must change.
std::string cause_of(int error, const struct stat *info) {
    std::string cause = std::strerror(error);
    if ((error == EACCES || error == EPERM) && info != nullptr) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info->st_mode & 07777));
        cause += " (it belongs to " + owner_name(info->st_uid) + ", mode " + mode + ")";
    }
    return cause;
}

// Whether a failed look at a path says that nothing is there: no entry of
// that name (ENOENT), or no folder to hold one (ENOTDIR: a file stands where
// a folder on the way should be). Any other failure (no right to look, an
// I/O error) may hide a file.
bool nothing_there(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// The folder that holds the entry at `path`.
std::string folder_of(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the entry at `path` (a link at it not followed) lies on another
// mount than the folder that holds it: something is mounted over it. The
// mount ids tell a bind mount from the same file system too; where the
// system gives none, the devices tell at least another file system.
bool is_mount_point(const std::string &path) {
    const std::string folder = folder_of(path);
    struct statx entry {};
    struct statx holder {};
    const unsigned int wanted = STATX_MNT_ID | STATX_BASIC_STATS;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, wanted, &entry) !=
            0 ||
        ::statx(AT_FDCWD, folder.c_str(), AT_NO_AUTOMOUNT, wanted, &holder) != 0)
        return false; // gone since the look, or unreadable: told when it is opened
    if ((entry.stx_mask & holder.stx_mask & STATX_MNT_ID) != 0)
        return entry.stx_mnt_id != holder.stx_mnt_id;
    return entry.stx_dev_major != holder.stx_dev_major ||
           entry.stx_dev_minor != holder.stx_dev_minor;
}

int open_flags(file_links links) {
    // O_NONBLOCK: a FIFO swapped in after the look is not waited on.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == file_links::refused)
        flags |= O_NOFOLLOW;
    return flags;
}

} // namespace

file_check check_file(const std::string &path, file_use use, file_links links) {
    struct stat info {};
    const int looked =
        links == file_links::refused ? ::lstat(path.c_str(), &info) : ::stat(path.c_str(), &info);
    if (looked != 0)
        return nothing_there(errno) ? file_check{} : unusable(cause_of(errno, nullptr));
    if (!S_ISREG(info.st_mode))
        return unusable("it is " + kind_of(info.st_mode) + ", not a regular file");
    if (use == file_use::look)
        return {file_check::state::usable, ""};
    if (use == file_use::replace && is_mount_point(path))
        return unusable("it is a mount point of its own, which cannot be replaced or removed");

    const int fd = ::open(path.c_str(), open_flags(links));
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return {}; // gone since the look
        if (error == ELOOP && links == file_links::refused)
            return unusable("it is a symbolic link, not a regular file");
        return unusable(cause_of(error, &info));
    }
    // What was opened, which may not be what was looked at.
    struct stat opened {};
    const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    ::close(fd);
    if (!regular)
        return unusable("it is " + kind_of(opened.st_mode) + ", not a regular file");
    return {file_check::state::usable, ""};
}

file_check check_own_folder(const std::string &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return nothing_there(errno) ? file_check{} : unusable(cause_of(errno, nullptr));
    if (!S_ISDIR(info.st_mode))
        return unusable("it is " + kind_of(info.st_mode) + ", not a folder");
    if (info.st_uid != ::geteuid())
        return unusable("it belongs to " + owner_name(info.st_uid) + ", not to " +
                        owner_name(::geteuid()));
    return {file_check::state::usable, ""};
}
