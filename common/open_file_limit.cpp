/*
 * Reads and raises RLIMIT_NOFILE, with RLIM_INFINITY replaced by the kernel's fs.nr_open ceiling,
 * and counts the descriptors held by listing /proc/self/fd. raise_open_file_limit starts from
 * current_open_file_limit, so soft_before keeps the starting soft limit, while soft changes only
 * when setrlimit succeeds.
 */
#include "common/open_file_limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <fstream>

namespace {

// An unlimited value cannot be the soft limit of descriptors: the kernel
// takes no more than fs.nr_open.
std::size_t kernel_ceiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    std::size_t value = 0;
    // A file that cannot be opened, holds no number, or holds 0 falls through to the fixed value.
    if (in >> value && value > 0)
        return value;
    return 1048576; // the kernel's default for fs.nr_open
}

std::size_t as_count(rlim_t value) {
    return value == RLIM_INFINITY ? kernel_ceiling() : static_cast<std::size_t>(value);
}

} // namespace

open_file_limit current_open_file_limit() {
    open_file_limit limit;
    rlimit now{};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0) {
        limit.error = errno;
        return limit;
    }
    // soft_before is set only here; a raise never changes it.
    limit.soft_before = limit.soft = as_count(now.rlim_cur);
    limit.hard = as_count(now.rlim_max);
    return limit;
}

open_file_limit raise_open_file_limit() {
    open_file_limit limit = current_open_file_limit();
    // A failed read or a soft limit already at the hard one is returned as it stands.
    if (limit.error != 0 || limit.soft >= limit.hard)
        return limit;
    rlimit raised{};
    // Rereads the raw values so rlim_max goes back unchanged, infinity included; only rlim_cur is
    // replaced.
    getrlimit(RLIMIT_NOFILE, &raised);
    raised.rlim_cur = static_cast<rlim_t>(limit.hard);
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        limit.error = errno;
        return limit;
    }
    // Reached only after success; on failure soft keeps the old value and error holds errno.
    limit.soft = limit.hard;
    return limit;
}

std::size_t open_descriptor_count() {
    DIR *folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return 0;
    std::size_t count = 0;
    // Skips "." and "..", the only names starting with '.'; the others are descriptor numbers.
    while (const dirent *entry = ::readdir(folder))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(folder);
    // The folder's own descriptor was counted too.
    return count > 0 ? count - 1 : 0;
}
