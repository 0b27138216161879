#include "common/atomic_file.h"

#include "common/logger.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A temporary file is "<name>.tmp-" and six letters or digits.
constexpr std::string_view temporary_marker = ".tmp-";
constexpr std::size_t temporary_suffix_length = 6;
constexpr std::string_view suffix_letters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// With 62^6 names a clash is rare: this many in a row means the folder is
// not one a name can be made in.
constexpr int temporary_name_attempts = 100;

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

bool is_plain_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string random_suffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, suffix_letters.size() - 1);
    std::string suffix(temporary_suffix_length, '\0');
    for (char &c : suffix)
        c = suffix_letters[pick(generator)];
    return suffix;
}

bool is_temporary_of(std::string_view entry, std::string_view base) {
    if (entry.size() != base.size() + temporary_marker.size() + temporary_suffix_length ||
        !entry.starts_with(base))
        return false;
    entry.remove_prefix(base.size());
    if (!entry.starts_with(temporary_marker))
        return false;
    entry.remove_prefix(temporary_marker.size());
    for (const char c : entry)
        if (suffix_letters.find(c) == std::string_view::npos)
            return false;
    return true;
}

// Held while a writer makes and locks its temporary file, and while
// leftovers are looked for: no writer of this process has its file taken
// for a leftover between making it and locking it.
std::mutex &temporaries_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Whether the entry `name` of the open folder is a leftover that can go: a
// regular file of this user that no live writer holds. A writer holds its
// file locked (flock) until it is renamed or removed; a killed writer's
// lock went with it.
bool is_abandoned(int folder, const char *name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid())
        return false;
    const int fd =
        ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened {};
    const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == info.st_dev &&
                      opened.st_ino == info.st_ino && S_ISREG(opened.st_mode);
    // Where locks are not supported nothing can tell a live writer's file
    // from a leftover: it stays.
    const bool abandoned = same && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return abandoned;
}

// Removes the leftovers of writers of `base` in the open folder (the caller
// holds temporaries_mutex) and logs them as leftovers of `shown`. Answers
// how many went.
int remove_leftovers(int folder, std::string_view base, const std::string &shown) {
    const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0)
        return 0;
    DIR *listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return 0;
    }
    int removed = 0;
    while (const dirent *entry = ::readdir(listing)) {
        if (is_temporary_of(entry->d_name, base) && is_abandoned(::dirfd(listing), entry->d_name) &&
            ::unlinkat(::dirfd(listing), entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    if (removed > 0)
        log_message("Removed " + std::to_string(removed) + " unfinished temporary file" +
                    (removed == 1 ? "" : "s") + " of " + log_excerpt(shown));
    return removed;
}

} // namespace

atomic_file_writer::atomic_file_writer(const std::string &path)
    : folder_(folder_of(path)), name_(name_of(path)), shown_(path) {
    if (!folder_.is_open())
        fail("open folder", errno);
    else if (!is_plain_name(name_))
        fail("name", EISDIR);
    else
        create_temporary();
}

atomic_file_writer::atomic_file_writer(const folder_handle &folder, const std::string &name)
    : folder_(folder.duplicate()), name_(name), shown_(name) {
    struct stat existing {};
    if (!folder_.is_open())
        fail("open folder", EBADF);
    else if (!is_plain_name(name_))
        fail("name", EINVAL);
    else if (::fstatat(folder_.fd(), name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
             !S_ISREG(existing.st_mode))
        fail("a link, a folder or a special file is in the way", 0);
    else
        create_temporary();
}

atomic_file_writer::~atomic_file_writer() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!temporary_.empty())
        ::unlinkat(folder_.fd(), temporary_.c_str(), 0);
    release_lock();
}

void atomic_file_writer::release_lock() {
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
    lock_fd_ = -1;
}

void atomic_file_writer::create_temporary() {
    std::lock_guard lock(temporaries_mutex());
    // What writers of this name left when they were killed goes first.
    remove_leftovers(folder_.fd(), name_, shown_);
    // A file without a name, locked before commit() gives it one: no writer
    // in another process can find it, nor take it for a leftover, and a
    // writer killed before its commit leaves nothing. A file system without
    // such files gets a named one (see create_named_temporary).
    const int fd = ::openat(folder_.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        fail("create", errno);
        return;
    }
    if (fd < 0) {
        create_named_temporary();
        return;
    }
    fd_ = fd;
    unnamed_ = true;
    take_lock_and_mode();
}

void atomic_file_writer::create_named_temporary() {
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        std::string candidate = name_ + std::string(temporary_marker) + random_suffix();
        // O_EXCL and O_NOFOLLOW: a file of our own, never one a link points at.
        const int fd = ::openat(folder_.fd(), candidate.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = std::move(candidate);
            // A writer in another process may take it for a leftover before
            // it is locked: where files cannot be made without a name, the
            // mutex keeps only this process's writers apart.
            take_lock_and_mode();
            return;
        }
        if (errno != EEXIST)
            break;
    }
    fail("create", errno);
}

void atomic_file_writer::take_lock_and_mode() {
    // Locked until the file is renamed or removed (a second descriptor holds
    // the lock past the close that commit() checks): it is no leftover. A
    // file system without locks leaves it unlocked, and then nothing is
    // taken for a leftover there (see is_abandoned).
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
        lock_fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    // A file being replaced keeps its own mode.
    struct stat old {};
    if (::fstatat(folder_.fd(), name_.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode))
        ::fchmod(fd_, old.st_mode & 07777);
}

bool atomic_file_writer::name_temporary() {
    // The name a writer killed between here and the rename leaves behind;
    // the file is locked already, so no sibling takes it meanwhile.
    const std::string own = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        std::string candidate = name_ + std::string(temporary_marker) + random_suffix();
        // By its descriptor (needs the right to find files by handle), or
        // else through /proc.
        if (::linkat(fd_, "", folder_.fd(), candidate.c_str(), AT_EMPTY_PATH) == 0 ||
            ((errno == ENOENT || errno == EPERM) &&
             ::linkat(AT_FDCWD, own.c_str(), folder_.fd(), candidate.c_str(), AT_SYMLINK_FOLLOW) ==
                 0)) {
            temporary_ = std::move(candidate);
            return true;
        }
        if (errno != EEXIST)
            return fail("name", errno);
    }
    return fail("name", errno);
}

bool atomic_file_writer::fail(const char *step, int error) {
    if (failed_step_ == nullptr) {
        failed_step_ = step;
        failed_errno_ = error;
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
            fail("write", errno);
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
            return fail("read", errno);
        }
        write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return false;
}

bool atomic_file_writer::commit(durability mode) {
    if (failed_step_ == nullptr && mode == durability::synced && ::fsync(fd_) != 0)
        fail("fsync", errno);
    if (failed_step_ == nullptr && unnamed_)
        name_temporary();
    if (fd_ >= 0) {
        if (::close(fd_) != 0)
            fail("close", errno);
        fd_ = -1;
    }
    if (failed_step_ == nullptr &&
        ::renameat(folder_.fd(), temporary_.c_str(), folder_.fd(), name_.c_str()) != 0)
        fail("rename", errno);
    if (failed_step_ != nullptr) {
        log_message("Could not write " + log_excerpt(shown_) + " (" + failed_step_ + ")" +
                    (failed_errno_ != 0 ? std::string(": ") + std::strerror(failed_errno_) : ""));
        return ready();
    }
    temporary_.clear(); // renamed: nothing left to remove
    release_lock();
    if (mode == durability::synced) {
        // The rename itself is durable only once the folder is.
        const int folder = ::openat(folder_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    return true;
}

bool atomic_file_writer::ready() const {
    if (failed_step_ == nullptr)
        return true;
    errno = failed_errno_;
    return false;
}

bool write_file_atomically(const std::string &path, std::string_view content, durability mode) {
    atomic_file_writer writer(path);
    writer.write(content);
    return writer.commit(mode);
}

bool can_replace_file(const std::string &path) {
    // A folder in the file's place takes the temporary file beside it, but
    // never the rename over it: every save would fail.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return atomic_file_writer(path).ready();
}

int remove_stale_temporaries(const std::string &path) {
    const folder_handle folder(folder_of(path));
    if (!folder.is_open())
        return 0;
    std::lock_guard lock(temporaries_mutex());
    return remove_leftovers(folder.fd(), name_of(path), path);
}
