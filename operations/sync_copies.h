#pragma once
// The configuration copies a "get" sync takes before it reads the
// amplifiers: the state a rollback or cancel returns to. The backend records
// each copy under its sync request's id and restores only what it recorded
// itself, never a path a page sends.
//
// A copy lives as long as its sync request stays in `requests`: once the
// request has left, nothing can name the copy any more and it is removed. At
// start, copies that no request names (those of an earlier run) are removed.
#include <string>

namespace orv {

class api;

// Records `path` for sync request `request_id`; a copy recorded before under
// that id is removed.
void record_sync_copy(const api &service, int request_id, const std::string &path);
// The copy recorded for the sync request; "" when none.
std::string recorded_sync_copy(const api &service, int sync_request_id);
// Removes the copy recorded for the sync request, file and record.
void forget_sync_copy(const api &service, int request_id);
// Removes the copies whose sync requests are no longer in `requests`.
void forget_copies_of_gone_requests(api &service);
// Removes every file of the copy folder that looks like a copy and that
// neither this backend's records nor a request's `current_config` name: only
// regular files of this user, in the folder itself (a link in its place, or
// a folder of another user's, is left alone).
// Takes model_mutex, under which copies are made and recorded.
void remove_unclaimed_sync_copies(api &service);

} // namespace orv
