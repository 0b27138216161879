#pragma once
// Folders and files that nobody can write, root included: bind mounts made
// in a mount namespace of the test process's own, so that the test and the
// backends it starts see them and the rest of the machine does not.
// (Permission bits do not stop root, and tests may run as root.)
#include <cstddef>
#include <string>

namespace tovo_test {

// Moves the calling process into a mount namespace of its own, with every
// mount private to it. Call it before any backend_process starts (the
// backend must inherit the namespace) and while the process has a single
// thread (a namespace entered later is the calling thread's alone). Once per
// process; later calls do nothing. Throws std::runtime_error when it cannot.
void enter_private_mounts();

// `source` mounted at `target` (both folders, or both files) until the
// object ends, after enter_private_mounts(). Read-only: what was open for
// writing before keeps writing; every new write, creation, rename or removal
// through `target` fails with EROFS.
class bind_mount {
public:
    enum class access { read_only, writable };
    bind_mount(const std::string &source, const std::string &target, access mode);
    // `path` read-only over itself.
    explicit bind_mount(const std::string &path) : bind_mount(path, path, access::read_only) {}
    ~bind_mount();
    bind_mount(const bind_mount &) = delete;
    bind_mount &operator=(const bind_mount &) = delete;

private:
    std::string target_;
};

// A fresh tmpfs of `size_bytes` mounted at `target` (a folder) until the
// object ends, after enter_private_mounts(): a disk that fills up after the
// first few writes.
class tmpfs_mount {
public:
    tmpfs_mount(const std::string &target, std::size_t size_bytes);
    ~tmpfs_mount();
    tmpfs_mount(const tmpfs_mount &) = delete;
    tmpfs_mount &operator=(const tmpfs_mount &) = delete;

private:
    std::string target_;
};

} // namespace tovo_test
