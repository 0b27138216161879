#pragma once
// The request handlers of discovery, association and logins. Each reads its
// request's attributes, runs one operation and sets `status` "done" (0) or
// "fail"; a missing or malformed attribute fails the request.
#include "backend/model/model.h"

namespace orv {

class api;

// {frame_id, with}: associate_frames. A request made before the latest load
// fails: its ids named frames of the project replaced.
void handle_assoc(model &request, api &service);
// {frame_id}: dissociate_frame; the same for a request made before a load.
void handle_dissoc(model &request, api &service);
// {network_interface}: refresh_network; new frames turn the request into a
// "get" sync of the whole project, which runs next.
void handle_refresh(model &request, api &service);
// {systemname, username, password}: server_login. `login_result` holds its
// code; the password leaves the row as soon as it has been read. While the
// servers the login is held for have not judged it, the job stays "wait"
// (no `login_result`) and comes back to look again, at most
// typed_login_verdict_wait.
void handle_login(model &request, api &service);

} // namespace orv
