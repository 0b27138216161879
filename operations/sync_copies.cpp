/*
 * Keeps a process-wide record of configuration copy files per service and sync request. A copy
 * file is deleted when its entry is replaced by another path, forgotten, or its request leaves the
 * service's requests model. A sweep of the temp folder also removes copy files that nothing
 * claims. All record access goes through one mutex, and files are removed after that lock is
 * released. The sweep counts a file as claimed if a record or a request's current_config names it.
 */
#include "operations/sync_copies.h"

#include "backend/model/generic_model.h"
#include "backend/service/api.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace orv {

namespace {

// The copies, by service and sync request id.
struct recorded_copies {
    std::mutex mutex;
    // Keyed by the service's address, so two services with the same request ids keep separate
    // copies.
    std::map<std::pair<const api *, int>, std::string> paths;
};

recorded_copies &copies() {
    static recorded_copies instance;
    return instance;
}

// A failed removal is silent; only a removed file is logged.
void remove_copy_file(const std::string &path) {
    if (std::remove(path.c_str()) == 0)
        log_message("Removed configuration copy " + path);
}

// A name temp_file_name() gives: "tmp-" and six letters or digits.
bool looks_like_copy(const std::string &name) {
    if (name.size() != 10 || name.compare(0, 4, "tmp-") != 0)
        return false;
    // The cast keeps isalnum defined for bytes above 127.
    for (std::size_t i = 4; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

} // namespace

void record_sync_copy(const api &service, int request_id, const std::string &path) {
    std::string previous;
    {
        std::lock_guard lock(copies().mutex);
        // operator[] creates an empty slot for a new key, so a first record removes nothing.
        // Recording the same path again also keeps the file.
        std::string &slot = copies().paths[{&service, request_id}];
        previous = std::exchange(slot, path);
    }
    if (!previous.empty() && previous != path)
        remove_copy_file(previous);
}

std::string recorded_sync_copy(const api &service, int sync_request_id) {
    std::lock_guard lock(copies().mutex);
    const auto found = copies().paths.find({&service, sync_request_id});
    return found == copies().paths.end() ? std::string() : found->second;
}

void forget_sync_copy(const api &service, int request_id) {
    std::string path;
    {
        std::lock_guard lock(copies().mutex);
        const auto found = copies().paths.find({&service, request_id});
        if (found == copies().paths.end())
            return;
        path = found->second;
        copies().paths.erase(found);
    }
    remove_copy_file(path);
}

void forget_copies_of_gone_requests(api &service) {
    std::vector<std::pair<int, std::string>> recorded;
    {
        std::lock_guard lock(copies().mutex);
        for (const auto &[key, path] : copies().paths)
            if (key.first == &service)
                recorded.emplace_back(key.second, path);
    }
    if (recorded.empty())
        return;
    // Request ids are never reused within a run: a request that has left
    // cannot come back to claim its copy.
    const generic_model &requests = service.get_generic_model("requests");
    for (const auto &[id, path] : recorded) {
        if (requests.contains(id))
            continue;
        {
            std::lock_guard lock(copies().mutex);
            const auto found = copies().paths.find({&service, id});
            // The ids were read in an earlier snapshot, and another thread may have replaced or
            // forgotten the entry since then. The path is checked again under the lock, and only
            // the snapshot's own file is removed.
            if (found == copies().paths.end() || found->second != path)
                continue;
            copies().paths.erase(found);
        }
        remove_copy_file(path);
    }
}

void remove_unclaimed_sync_copies(api &service) {
    // Held for the whole sweep, so the requests model stays locked from gathering claims until the
    // last deletion.
    std::lock_guard model_lock(service.model_mutex);
    std::set<std::string> claimed;
    {
        std::lock_guard lock(copies().mutex);
        for (const auto &[key, path] : copies().paths)
            claimed.insert(path);
    }
    service.get_generic_model("requests").for_each([&claimed](const model &row) {
        if (const std::string *path = row.find("current_config"))
            claimed.insert(*path);
        return true;
    });

    // Only the folder itself, never one a link at its place names, and only
    // if it is this user's own: what is removed there are our copies.
    const std::string folder = temp_file_folder();
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0)
        return;
    struct stat folder_info {};
    if (::fstat(folder_fd, &folder_info) != 0 || folder_info.st_uid != ::geteuid()) {
        ::close(folder_fd);
        return;
    }
    // On success fdopendir takes over folder_fd, so only closedir closes it afterwards. On failure
    // the descriptor must still be closed here.
    DIR *listing = ::fdopendir(folder_fd);
    if (listing == nullptr) {
        ::close(folder_fd);
        return;
    }
    while (const dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // Claimed paths are matched in path_join(folder, name) form, so a claim written any other
        // way does not protect its file.
        if (!looks_like_copy(name) || claimed.count(path_join(folder, name)) != 0)
            continue;
        struct stat info {};
        // Only plain files of this user: never a link to somewhere else.
        if (::fstatat(::dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        if (::unlinkat(::dirfd(listing), name.c_str(), 0) == 0)
            log_message("Removed configuration copy " + path_join(folder, name));
    }
    ::closedir(listing);
}

} // namespace orv
