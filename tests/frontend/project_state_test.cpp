// How the front end reads the backend's project status, and which page in its
// window speaks for the project.
#include "frontend/project_state.h"

#include <gtest/gtest.h>

namespace {

TEST(ProjectState, ReadFromTheStatusRoutesReply) {
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 25\r\n"
                             "Content-Type: application/json\r\n\r\n";
    const struct {
        std::string reply;
        backend_project_state state;
    } cases[] = {
        {head + "{\"project_dirty\": \"true\"}", backend_project_state::unsaved},
        {head + "{\"project_dirty\": \"false\"}", backend_project_state::saved},
        {"HTTP/1.1 200 OK\r\n\r\n{ \"project_dirty\" :\"true\" }", backend_project_state::unsaved},
        // Anything else says nothing about the project.
        {head + "{\"project_dirty\": \"maybe\"}", backend_project_state::unknown},
        {head + "{\"project_dirty\": true}", backend_project_state::unknown},
        {head + "{}", backend_project_state::unknown},
        {head, backend_project_state::unknown},
        {"HTTP/1.0 500 Internal Server Error\r\n\r\n{\"project_dirty\": \"false\"}",
         backend_project_state::unknown},
        {"HTTP/1.0 2000 OK\r\n\r\n{\"project_dirty\": \"false\"}", backend_project_state::unknown},
        {"HTTP/1.0 200 OK\r\n{\"project_dirty\": \"false\"}", backend_project_state::unknown},
        {"{\"project_dirty\": \"false\"}", backend_project_state::unknown},
        {"", backend_project_state::unknown},
    };
    for (const auto &c : cases)
        EXPECT_EQ(project_state_from_reply(c.reply), c.state) << c.reply;
}

TEST(ProjectState, OnlyTheBackendsStartPageIsTheShippedPage) {
    const struct {
        const char *uri;
        bool shipped;
    } cases[] = {
        {"http://127.0.0.1:8080/", true},
        {"http://127.0.0.1:8080/#project/quit", true},
        {"http://127.0.0.1:8080/?unsaved", true},
        {"http://localhost:8080/index.html", true},
        {"http://127.0.0.1:8080/frames", false},
        {"http://127.0.0.1:8080/tovo-test/clean.html", false},
        {"http://127.0.0.1:8080/index.html.bak", false},
        {"http://127.0.0.1:80801/", false},
        {"http://127.0.0.1:8080", false},
        {"http://127.0.0.1:9090/", false},
        {"https://127.0.0.1:8080/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_shipped_page(c.uri), c.shipped) << c.uri;
}

} // namespace
