#pragma once
// The queries a page of the backend's user interface sends through
// window.cefQuery, and what the front end answers. Requests are compared whole
// and case-sensitively; every query is answered at once, exactly once.
#include <optional>
#include <string>

// The answer the page's onSuccess or onFailure receives.
struct page_query_answer {
    bool success = false;
    int code = 0;
    std::string text; // the success text or the failure message
};

// What a query may need from the client.
struct page_query_client {
    virtual ~page_query_client() = default;
    virtual bool closing() const = 0;
    // Ask every browser to close (popups first); the close protocol decides.
    virtual void close_browsers() = 0;
};

// The project-saved flag and the query table. `client` may be null (no window
// yet).
class tovo_query_handler {
public:
    page_query_answer on_query(const std::string &request, page_query_client *client);
    bool project_saved() const { return reported_.value_or(false); }
    // The page has asked to quit ("quit_immediately"): the user has answered
    // its quit dialog, so the close needs no further word on the project.
    bool quit_agreed() const { return quit_agreed_; }

private:
    void note_project_state(bool saved);

    // What the page last reported (nothing yet: not saved).
    std::optional<bool> reported_;
    bool quit_agreed_ = false;
};

// The failure the page gets for a query nobody handled.
page_query_answer canceled_query();
inline constexpr const char *canceled_query_message = "The query has been canceled";

// Pages may query only when they come from the backend itself: a foreign page
// (opened through a link or the remote-control port) must not declare the
// project saved or quit the application.
bool is_backend_origin(const std::string &uri);
