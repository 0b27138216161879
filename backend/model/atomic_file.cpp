/*
 * Replaces a file through a temporary created beside it. The constructor makes the temporary,
 * write appends to it, and commit flushes, closes and renames it over the path. The destructor
 * unlinks any temporary that commit did not rename. fail keeps the first failing step and its
 * errno, later writes are skipped, and commit logs that single cause.
 */
#include "backend/model/atomic_file.h"

#include "common/logger.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv {

namespace {

// Example: "a/b.xml" gives "a", "/b.xml" gives "/", and "b.xml" gives ".", the folder commit opens
// to fsync.
std::string folder_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

atomic_file_writer::atomic_file_writer(std::string path)
    : path_(std::move(path)), temporary_(path_ + ".tmp-XXXXXX") {
    // mkostemp rewrites the XXXXXX in place, so temporary_ then names the real file.
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        // Cleared so the destructor does not unlink the unfilled template name.
        temporary_.clear();
        fail("create");
        return;
    }
    // mkostemp makes the file 0600, which suits a new file of the user's
    // project; a file being replaced keeps its own mode.
    struct stat old {};
    // When the path does not exist yet, the file keeps mkostemp's 0600; the mask keeps only the
    // permission bits of the old mode.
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
    // write may take fewer bytes than asked, so the loop resumes from where it stopped; EINTR is
    // retried.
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

bool atomic_file_writer::commit(durability mode) {
    if (failed_step_ == nullptr && mode == durability::synced && ::fsync(fd_) != 0)
        fail("fsync");
    // Closed even after a failure, and set to -1 so the destructor does not close it a second
    // time.
    if (fd_ >= 0) {
        if (::close(fd_) != 0)
            fail("close");
        fd_ = -1;
    }
    // Skipped after any failure, so temporary_ stays set and the destructor removes it.
    if (failed_step_ == nullptr && ::rename(temporary_.c_str(), path_.c_str()) != 0)
        fail("rename");
    if (failed_step_ != nullptr) {
        log_message("Could not write " + path_ + " (" + failed_step_ +
                    "): " + std::strerror(failed_errno_));
        return false;
    }
    temporary_.clear(); // renamed: nothing left to remove
    if (mode == durability::synced) {
        // The rename itself is durable only once the folder is.
        const int folder = ::open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A failure to open or sync the folder is not reported and does not change the result.
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    return true;
}

// When the constructor fails, write does nothing and commit logs the create failure and returns
// false.
bool write_file_atomically(const std::string &path, std::string_view content, durability mode) {
    atomic_file_writer writer(path);
    writer.write(content);
    return writer.commit(mode);
}

} // namespace orv
