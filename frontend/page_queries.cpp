#include "frontend/page_queries.h"

#include "common/logger.h"

page_query_answer canceled_query() {
    return {false, -1, canceled_query_message};
}

void tovo_query_handler::note_project_state(bool saved) {
    // Logged when it changes (and the first time), not on every report.
    if (reported_ != saved)
        log_message(saved ? "The page reports the project saved"
                          : "The page reports unsaved changes");
    reported_ = saved;
}

page_query_answer tovo_query_handler::on_query(const std::string &request,
                                               page_query_client *client) {
    if (request == "project_clean") {
        note_project_state(true);
        return {true, 0, ""};
    }
    if (request == "project_dirty") {
        note_project_state(false);
        return {true, 0, ""};
    }
    if (request == "quit_immediately") {
        if (client == nullptr)
            return {false, 1, ""};
        if (client->closing())
            return canceled_query();
        // The user's answer to the quit dialog: the close it starts is
        // allowed, though "Quit without saving" leaves the project unsaved,
        // so the log does not call it saved.
        log_message("The page asks to quit");
        reported_ = true;
        quit_agreed_ = true;
        client->close_browsers();
        return {true, 0, ""};
    }
    return canceled_query();
}

bool is_backend_origin(const std::string &uri) {
    for (const char *origin : {"http://127.0.0.1:8080/", "http://localhost:8080/"})
        if (uri.rfind(origin, 0) == 0)
            return true;
    return false;
}
