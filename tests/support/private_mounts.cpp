#include "tests/support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tovo_test {
namespace {

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error("private mounts: " + what + ": " + std::strerror(errno));
}

// The flags a remount must keep: in a user namespace the kernel refuses to
// drop those the mount it copies came with.
unsigned long kept_flags(const std::string &path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0)
        fail("statvfs " + path);
    unsigned long flags = 0;
    const std::pair<unsigned long, unsigned long> pairs[] = {
        {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
        {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    for (const auto &[statvfs_flag, mount_flag] : pairs)
        if (info.f_flag & statvfs_flag)
            flags |= mount_flag;
    return flags;
}

bool entered = false;

} // namespace

void enter_private_mounts() {
    if (entered)
        return;
    if (::unshare(CLONE_NEWNS) != 0)
        fail("unshare(CLONE_NEWNS)");
    // Nothing mounted here may reach the machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("making / private");
    entered = true;
}

bind_mount::bind_mount(const std::string &source, const std::string &target, access mode)
    : target_(target) {
    // Entered here, the namespace would be this thread's alone, and a backend
    // started before would not see the mount.
    if (!entered) {
        errno = 0;
        fail("enter_private_mounts() was not called before mounting " + target);
    }
    const unsigned long flags = kept_flags(source);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail("bind " + source + " at " + target);
    if (mode == access::read_only &&
        ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | flags,
                nullptr) != 0) {
        const int error = errno;
        ::umount2(target.c_str(), MNT_DETACH);
        errno = error;
        fail("remount read-only " + target);
    }
}

bind_mount::~bind_mount() {
    ::umount2(target_.c_str(), MNT_DETACH);
}

tmpfs_mount::tmpfs_mount(const std::string &target, std::size_t size_bytes) : target_(target) {
    if (!entered) {
        errno = 0;
        fail("enter_private_mounts() was not called before mounting " + target);
    }
    const std::string options = "size=" + std::to_string(size_bytes) + ",mode=1777";
    if (::mount("tovo-test", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        fail("tmpfs at " + target);
}

tmpfs_mount::~tmpfs_mount() {
    ::umount2(target_.c_str(), MNT_DETACH);
}

} // namespace tovo_test
