// The page-query table, the origin rule and the window's geometry.
#include "frontend/page_queries.h"
#include "frontend/window_geometry.h"

#include "common/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

struct recording_client : page_query_client {
    bool is_closing = false;
    int close_requests = 0;
    bool closing() const override { return is_closing; }
    void close_browsers() override { ++close_requests; }
};

void expect_answer(const page_query_answer &a, bool success, int code, const std::string &text) {
    EXPECT_EQ(a.success, success);
    EXPECT_EQ(a.code, code);
    EXPECT_EQ(a.text, text);
}

TEST(PageQueries, CleanAndDirtySetTheSavedFlagAndSucceed) {
    tovo_query_handler handler;
    recording_client client;
    EXPECT_FALSE(handler.project_saved()); // unsaved until the page says otherwise
    expect_answer(handler.on_query("project_clean", &client), true, 0, "");
    EXPECT_TRUE(handler.project_saved());
    expect_answer(handler.on_query("project_dirty", &client), true, 0, "");
    EXPECT_FALSE(handler.project_saved());
    EXPECT_FALSE(handler.quit_agreed()); // a report is no answer to the quit dialog
    EXPECT_EQ(client.close_requests, 0);
}

TEST(PageQueries, UnknownRequestsAreCanceledAndChangeNothing) {
    for (const char *request : {"bogus", "project_clean ", "PROJECT_CLEAN", "", "quit"}) {
        SCOPED_TRACE(request);
        tovo_query_handler handler;
        recording_client client;
        expect_answer(handler.on_query(request, &client), false, -1, "The query has been canceled");
        EXPECT_FALSE(handler.project_saved());
        EXPECT_EQ(client.close_requests, 0);
    }
}

TEST(PageQueries, QuitImmediatelyDependsOnTheClient) {
    tovo_query_handler no_window;
    expect_answer(no_window.on_query("quit_immediately", nullptr), false, 1, "");
    EXPECT_FALSE(no_window.project_saved());
    EXPECT_FALSE(no_window.quit_agreed());

    tovo_query_handler closing;
    recording_client already_closing;
    already_closing.is_closing = true;
    expect_answer(closing.on_query("quit_immediately", &already_closing), false, -1,
                  "The query has been canceled");
    EXPECT_EQ(already_closing.close_requests, 0);
    EXPECT_FALSE(closing.quit_agreed());

    tovo_query_handler open;
    recording_client client;
    expect_answer(open.on_query("quit_immediately", &client), true, 0, "");
    EXPECT_TRUE(open.project_saved()); // so the close it starts is allowed
    EXPECT_TRUE(open.quit_agreed());   // on any page, whatever the backend says
    EXPECT_EQ(client.close_requests, 1);
}

TEST(PageQueries, TheLogSaysWhatThePageReportedOrAsked) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tovo-queries-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    set_log_file(folder.string(), "tovo_app.log");
    tovo_query_handler handler;
    recording_client client;
    handler.on_query("project_dirty", &client);
    handler.on_query("quit_immediately", &client); // "Quit without saving"
    std::ifstream in(folder / "tovo_app.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(folder);
    EXPECT_NE(log.find("The page reports unsaved changes"), std::string::npos) << log;
    EXPECT_NE(log.find("The page asks to quit"), std::string::npos) << log;
    EXPECT_EQ(log.find("The page reports the project saved"), std::string::npos) << log;
}

TEST(PageQueries, OnlyTheBackendsOwnPagesMayQuery) {
    const struct {
        const char *uri;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:8080/", true},
        {"http://127.0.0.1:8080/#project/quit", true},
        {"http://localhost:8080/test/page.html", true},
        {"http://127.0.0.1:8080.example.org/", false},
        {"http://127.0.0.1:8081/", false},
        {"https://127.0.0.1:8080/", false},
        {"http://198.51.100.5/", false},
        {"file:///etc/passwd", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_backend_origin(c.uri), c.allowed) << c.uri;
}

TEST(WindowGeometry, ShrinksOnlyWhatExceedsNinetyPercentOfTheWorkArea) {
    const struct {
        int work_width, work_height;
        window_geometry expected;
    } cases[] = {
        {1920, 1080, {1280, 800, false}},
        {1280, 1024, {1152, 800, true}},
        {800, 600, {720, 540, true}},
        {1422, 889, {1279, 800, true}}, // 1279.8 is cut, never rounded up
        {1423, 889, {1280, 800, false}},
    };
    for (const auto &c : cases) {
        const window_geometry g = fit_to_work_area(default_content_width, default_content_height,
                                                   c.work_width, c.work_height);
        EXPECT_EQ(g.width, c.expected.width) << c.work_width << "x" << c.work_height;
        EXPECT_EQ(g.height, c.expected.height) << c.work_width << "x" << c.work_height;
        EXPECT_EQ(g.moved_to_origin, c.expected.moved_to_origin)
            << c.work_width << "x" << c.work_height;
    }
}

} // namespace
