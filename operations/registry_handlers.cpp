#include "operations/registry_handlers.h"

#include "backend/service/api.h"
#include "backend/service/request_dispatcher.h"
#include "operations/device_logins.h"
#include "operations/frame_association.h"
#include "operations/network_discovery.h"
#include "operations/request_status.h"

#include <optional>

namespace orv {

namespace {

std::optional<int> read_frame_id(const model &request, const char *name) {
    const std::string *text = request.find(name);
    return text ? parse_row_id(*text) : std::nullopt;
}

} // namespace

void handle_assoc(model &request, api &service) {
    const std::optional<int> frame_id = read_frame_id(request, "frame_id");
    const std::optional<int> with = read_frame_id(request, "with");
    set_status_by_code(
        request, frame_id && with ? associate_frames(*frame_id, *with, service, &request) : 1);
}

void handle_dissoc(model &request, api &service) {
    const std::optional<int> frame_id = read_frame_id(request, "frame_id");
    set_status_by_code(request, frame_id ? dissociate_frame(*frame_id, service, &request) : 1);
}

void handle_refresh(model &request, api &service) {
    if (refresh_network(service, request.get_string_or("network_interface", ""))) {
        request.set("method", "sync");
        request.set("status", "start");
        request.set("direction", "get");
        request.set("requeue", "true");
    } else {
        request.set("status", "done");
    }
}

void handle_login(model &request, api &service) {
    unsigned code = login_awaiting_verdict;
    // A job back to look again no longer holds a password; one that does is
    // a new request, whatever job its id once named.
    if (request.get_string_or("password", "").empty() &&
        is_waiting_login_job(service, request.id)) {
        code = login_job_outcome(service, request.id);
    } else {
        // The copy with the password lives only for this call; the row that
        // goes back into `requests` (and to the pages) no longer holds it.
        const model login = request;
        if (request.has("password"))
            request.set("password", "");
        code = server_login(login, service, request.id);
    }
    // The login is held for its servers until they judge it: the job keeps
    // its status ("wait") and looks again shortly, without a thread of its
    // own meanwhile.
    if (code == login_awaiting_verdict) {
        request.set("status", "wait");
        request.set("requeue", "true");
        return;
    }
    request.set("login_result", std::to_string(code));
    set_status_by_code(request, code);
    service.broadcast_message("sigupdate");
}

} // namespace orv
