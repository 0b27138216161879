// TOVO itself, under Xvfb with the real backend, one network namespace per
// case: its window, the backend's page, page queries, the remote-control
// port, and the ways it ends.
#include "tests/frontend/tovo_session.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovo_test::eventually;
using tovo_test::tovo_session;

bool process_alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

// Pixels that differ by more than the fuzz, as ImageMagick counts them; -1 on
// failure. The window's shot `a` is compared in its bottom part, the size of
// the reference `b`: the view, below the menu bar.
long differing_pixels(const fs::path &a, const fs::path &b) {
    const std::string command = "convert '" + a.string() + "' -gravity South -crop \"$(identify " +
                                "-format %wx%h '" + b.string() + "')+0+0\" +repage png:- | " +
                                "compare -metric AE -fuzz 10% png:- '" + b.string() +
                                "' null: 2>&1";
    FILE *out = ::popen(command.c_str(), "r");
    if (out == nullptr)
        return -1;
    char buffer[128] = {0};
    const bool read = std::fgets(buffer, sizeof buffer, out) != nullptr;
    ::pclose(out);
    // Anything but a number (images of different sizes, say) is a failure.
    return read && std::isdigit(static_cast<unsigned char>(buffer[0]))
               ? static_cast<long>(std::strtod(buffer, nullptr))
               : -1;
}

// The local addresses (hexadecimal, as /proc/net/tcp shows them) of the IPv4
// and IPv6 sockets listening on `port`.
std::vector<std::string> listening_addresses(int port) {
    std::vector<std::string> found;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(tovo_test::read_text(table));
        std::string line;
        std::getline(lines, line); // header
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted)
                found.push_back(local.substr(0, local.size() - 5));
        }
    }
    return found;
}

// Waits until the engine's log holds `text` (a minute: WebKit's loads wait
// for a core on a loaded machine); when it never does, says what the engine
// and TOVO logged meanwhile, which tells a load still under way from one
// that went elsewhere.
::testing::AssertionResult engine_logged(tovo_session &tovo, const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tovo.engine_log().find(text) != std::string::npos)
            return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure()
           << "no \"" << text.substr(0, 200) << "\" in the engine log within 60 s; engine log:\n"
           << tovo.engine_log() << "\nTOVO's log:\n"
           << tovo.app_log();
}

// Loads a test page through the remote-control port.
void open_test_page(const std::string &page) {
    EXPECT_EQ(tovo_session::remote_control("OPENURL http://127.0.0.1:8080/tovo-test/" + page),
              std::optional<std::string>("+OK"));
}

// Gives the backend's project unsaved changes.
void make_project_dirty(tovo_session &tovo) {
    open_test_page("dirty.html");
    ASSERT_TRUE(tovo.wait_for_report("dirty-made"));
}

// Ends a case cleanly: the page agrees, the window closes, TOVO stops the backend.
void close_cleanly(tovo_session &tovo) {
    open_test_page("clean.html");
    ASSERT_TRUE(tovo.wait_for_report("clean-success"));
    tovo.request_close();
    EXPECT_EQ(tovo.wait_for_exit(30s), std::optional<int>(0));
}

// Waits until the window looks like `reference` (under 1 % of its pixels
// differ), taking a screenshot every half second.
bool window_shows(tovo_session &tovo, const std::string &reference,
                  std::chrono::milliseconds timeout = 30s) {
    const fs::path shot =
        fs::temp_directory_path() / ("tovo-shot-" + std::to_string(::getpid()) + ".png");
    const bool shown = eventually(
        [&] {
            if (!tovo.screenshot(shot))
                return false;
            const long differing = differing_pixels(shot, fs::path(REFERENCE_DIR) / reference);
            return differing >= 0 && differing < 1280 * 800 / 100;
        },
        timeout);
    // TOVO_KEEP_SHOT=<path> keeps the last screenshot, to look at or to make a reference of.
    if (const char *keep = std::getenv("TOVO_KEEP_SHOT"); keep != nullptr)
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    fs::remove(shot);
    return shown;
}

TEST(TovoWindow, ShowsTheBackendsPageInItsWindow) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    EXPECT_EQ(tovo.window_title(), "TOVO (1.3.3.3)");         // no blank after it
    EXPECT_EQ(tovo.window_size(), std::make_pair(1280, 800)); // fits a 1920x1080 screen
    EXPECT_EQ(tovo_test::read_text(tovo.data_dir() / "tovo.pid"), std::to_string(tovo.pid()));

    const std::string log = tovo.app_log();
    for (const char *line : {"Creating background Tovo server process", "main started successfully",
                             "Initiating message loop", "Creating the remote-control thread",
                             "Remote-control thread started..."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("CEF"), std::string::npos) << log; // an engine TOVO does not use
    EXPECT_LT(log.find("main started successfully"), log.find("Initiating message loop"));

    // The remote inspector listens, and on loopback only.
    const std::vector<std::string> inspector = listening_addresses(8081);
    EXPECT_EQ(inspector, std::vector<std::string>{"0100007F"});

    // The start page came from the backend.
    EXPECT_TRUE(engine_logged(tovo, "load-finished: http://127.0.0.1:8080/\n"));

    // A page with a known picture, compared with the reference kept beside the tests.
    open_test_page("flat.html");
    ASSERT_TRUE(tovo.wait_for_report("flat-painted"));
    // The page has painted; the window shows it a moment later.
    EXPECT_TRUE(window_shows(tovo, "flat_window.png"));

    close_cleanly(tovo);
}

TEST(TovoWindow, AnswersPageQueriesOnlyForTheBackendsPages) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    open_test_page("query.html");
    for (const char *report :
         {"main:function,function", "bogus-failure:-1:The query has been canceled",
          "dirty-success:", "ids:increasing", "frame:function,function", "frame-query-success",
          "cancel-window-over"})
        EXPECT_TRUE(tovo.wait_for_report(report)) << report;
    EXPECT_FALSE(tovo.reported("cancelled-answered")); // a cancelled query's callbacks never run
    // The page's console output is logged, once.
    const std::string log = tovo.app_log();
    const std::size_t console_line = log.find("FRONT-END: hello from the query page");
    EXPECT_NE(console_line, std::string::npos);
    EXPECT_EQ(log.find("FRONT-END: hello from the query page", console_line + 1),
              std::string::npos);
    // Objects are logged as what they hold.
    EXPECT_NE(log.find("FRONT-END: an object: {\"rows\":12,\"by\":\"admin\"} [1,\"two\"] "
                       "Error: boom"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[object Object]"), std::string::npos);

    // A page from elsewhere has the functions, but its queries are refused.
    EXPECT_EQ(tovo_session::remote_control("OPENURL http://127.0.0.1:9090/foreign.html"),
              std::optional<std::string>("+OK"));
    EXPECT_TRUE(tovo.wait_for_report("foreign:function"));
    EXPECT_TRUE(tovo.wait_for_report("foreign-failure:-1:The query has been canceled"));
    EXPECT_FALSE(tovo.reported("foreign-success"));

    close_cleanly(tovo);
}

TEST(TovoWindow, PageQueriesAreComparedWhole) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    make_project_dirty(tovo); // else the quit route would quit at once
    open_test_page("nul.html");
    for (const char *report : {"nul-dirty-success", "nul-clean-failure:-1", "nul-quit-failure:-1"})
        EXPECT_TRUE(tovo.wait_for_report(report)) << report;
    EXPECT_FALSE(tovo.wait_for_exit(500ms)); // "quit_immediately\0junk" did not quit
    // "project_clean\0x" did not mark the project saved: a close is refused
    // and shows the quit route first.
    tovo.request_close();
    EXPECT_TRUE(engine_logged(tovo, "load-finished: http://127.0.0.1:8080/#project/quit"));
    close_cleanly(tovo);
}

TEST(TovoWindow, RemoteControlPortAndTheCloseProtocol) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    EXPECT_EQ(tovo_session::remote_control("PING"), std::optional<std::string>("+OK"));
    EXPECT_EQ(tovo_session::remote_control("OPENURL javascript:alert(1)"),
              std::optional<std::string>("-ERR"));
    EXPECT_EQ(tovo_session::remote_control(std::string(5000, 'x')),
              std::optional<std::string>("-ERR"));
    EXPECT_EQ(tovo_session::remote_control("", false),
              std::optional<std::string>("-ERR")); // silence

    // Without the page's consent a close request shows the quit route instead
    // (from another page, so that it is a load of its own and gets logged),
    // where the page asks, as the project has unsaved changes.
    make_project_dirty(tovo);
    open_test_page("flat.html");
    ASSERT_TRUE(tovo.wait_for_report("flat-painted"));
    tovo.request_close();
    EXPECT_TRUE(engine_logged(tovo, "load-finished: http://127.0.0.1:8080/#project/quit"))
        << tovo.app_log() << tovo.engine_log();
    EXPECT_FALSE(tovo.wait_for_exit(1s));

    open_test_page("clean.html");
    ASSERT_TRUE(tovo.wait_for_report("clean-success"));
    EXPECT_EQ(tovo_session::remote_control("SIGINT"), std::optional<std::string>("+OK"));
    // The thread closes its port right after that reply.
    bool refused = false;
    for (int i = 0; i < 50 && !refused; ++i) {
        refused = !tovo_session::remote_control("PING");
        if (!refused)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(refused);
    const pid_t backend = tovo.backend_pid();
    ASSERT_GT(backend, 0);

    tovo.request_close();
    EXPECT_EQ(tovo.wait_for_exit(30s), std::optional<int>(0));
    EXPECT_EQ(tovo.stdout_text(), ""); // a quit is no news for the terminal
    EXPECT_FALSE(process_alive(backend));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "main.pid"));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "tovo.pid"));
    const std::string log = tovo.app_log();
    EXPECT_LT(log.find("Sending SIGINT to main"), log.find("Sending SIGINT to remote ctrl"));
    EXPECT_EQ(log.find("pidfile exists with pid"), std::string::npos); // a normal quit
}

TEST(TovoWindow, SigtermQuitsThroughTheNormalStop) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    open_test_page("clean.html");
    ASSERT_TRUE(tovo.wait_for_report("clean-success"));
    const pid_t backend = tovo.backend_pid();
    ::kill(tovo.pid(), SIGTERM);
    EXPECT_EQ(tovo.wait_for_exit(30s), std::optional<int>(0));
    EXPECT_FALSE(process_alive(backend));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "main.pid"));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "tovo.pid"));
}

TEST(TovoWindow, ALostDisplayStopsTheBackend) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    const pid_t backend = tovo.backend_pid();
    ASSERT_GT(backend, 0);
    tovo.kill_x_server();
    EXPECT_EQ(tovo.wait_for_exit(60s), std::optional<int>(1));
    EXPECT_TRUE(eventually([&] { return !process_alive(backend); }, 30s));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "main.pid"));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "tovo.pid"));
    EXPECT_NE(tovo.app_log().find("The display is gone"), std::string::npos);
}

TEST(TovoWindow, AFailedLoadAfterARefusedCloseClosesNothing) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    make_project_dirty(tovo);
    tovo.request_close(); // refused: the quit route is shown
    ASSERT_TRUE(engine_logged(tovo, "load-finished: http://127.0.0.1:8080/#project/quit"));
    // Nothing listens on port 9091: the load fails at once.
    EXPECT_EQ(tovo_session::remote_control("OPENURL http://127.0.0.1:9091/"),
              std::optional<std::string>("+OK"));
    ASSERT_TRUE(engine_logged(tovo, "load-failed: http://127.0.0.1:9091/"));
    EXPECT_FALSE(tovo.wait_for_exit(3s));
    EXPECT_TRUE(process_alive(tovo.backend_pid()));
    EXPECT_EQ(tovo.app_log().find("main has ended"), std::string::npos);
    close_cleanly(tovo);
}

// A process that has ended (a zombie has ended too) or never was.
bool process_running(pid_t pid) {
    const std::string stat = tovo_test::read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Checks that TOVO ended with 0 and left nothing behind: none of the processes
// it had started runs, and neither pid file remains.
// Answers the seconds TOVO took to end.
double expect_full_stop(tovo_session &tovo, const std::vector<pid_t> &children,
                        std::chrono::milliseconds bound) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tovo.wait_for_exit(bound), std::optional<int>(0));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(eventually(
        [&] {
            for (pid_t child : children)
                if (process_running(child))
                    return false;
            return true;
        },
        10s));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "main.pid"));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "tovo.pid"));
    return took;
}

// The page has told TOVO what the backend says: a saved project.
bool page_reported_saved(tovo_session &tovo) {
    return eventually(
        [&] {
            return tovo.app_log().find("The page reports the project saved") != std::string::npos;
        },
        30s);
}

enum class close_request { close_button, control_q, sigterm };

void request(tovo_session &tovo, close_request how) {
    switch (how) {
    case close_request::close_button:
        tovo.request_close();
        break;
    case close_request::control_q:
        tovo.press_key("q", true);
        break;
    case close_request::sigterm:
        ::kill(tovo.pid(), SIGTERM);
        break;
    }
}

TEST(TovoWindow, ASavedProjectQuitsOnEveryCloseRequest) {
    const struct {
        close_request how;
        const char *name;
    } cases[] = {
        {close_request::close_button, "close button"},
        {close_request::control_q, "Ctrl+Q"},
        {close_request::sigterm, "SIGTERM"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tovo_session tovo;
        ASSERT_TRUE(tovo.start()) << tovo.failure();
        // The shipped page reports the backend's state; a fresh project is saved.
        ASSERT_TRUE(page_reported_saved(tovo)) << tovo.app_log();
        const std::vector<pid_t> children = tovo.children();
        EXPECT_GE(children.size(), 3u); // main, WebKit's network and web processes
        request(tovo, c.how);
        // A saved project needs no question: about 2-4 s with the backend's
        // own stop on a machine at load 30; 5 s is the promise, so it is the
        // bound even here (a refused close never ends at all).
        const double took = expect_full_stop(tovo, children, 5s);
        std::printf("%s: TOVO ended %.2f s after the request\n", c.name, took);
    }
}

// An unsaved project, on the shipped page, which has told TOVO so.
void open_unsaved_project(tovo_session &tovo) {
    make_project_dirty(tovo);
    // A load of its own (the query), so that its end can be seen in the log.
    EXPECT_EQ(tovo_session::remote_control("OPENURL http://127.0.0.1:8080/?unsaved"),
              std::optional<std::string>("+OK"));
    ASSERT_TRUE(engine_logged(tovo, "load-finished: http://127.0.0.1:8080/?unsaved"));
    ASSERT_NE(tovo.app_log().find("The page reports unsaved changes"), std::string::npos);
}

TEST(TovoWindow, AnUnsavedProjectAsksBeforeQuitting) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    open_unsaved_project(tovo);
    const std::vector<pid_t> children = tovo.children();

    // Stay: the dialog goes, TOVO and the backend stay.
    tovo.request_close();
    ASSERT_TRUE(window_shows(tovo, "quit_dialog.png"));
    tovo.press_key("Escape");
    EXPECT_TRUE(eventually([&] { return !window_shows(tovo, "quit_dialog.png", 0ms); }, 30s));
    EXPECT_FALSE(tovo.wait_for_exit(1s));
    EXPECT_TRUE(process_alive(tovo.backend_pid()));

    // Asked again (Ctrl+Q this time); Quit without saving ends it all.
    tovo.press_key("q", true);
    ASSERT_TRUE(window_shows(tovo, "quit_dialog.png"));
    tovo.press_key("Tab"); // from Save to "Quit without saving"
    tovo.press_key("Return");
    expect_full_stop(tovo, children, 30s);
    EXPECT_FALSE(fs::exists(tovo.home() / "Documents" / "Tovo" / "Project.xml"));
}

TEST(TovoWindow, SaveInTheQuitDialogSavesThenQuits) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    open_unsaved_project(tovo);
    const std::vector<pid_t> children = tovo.children();
    tovo.request_close();
    ASSERT_TRUE(window_shows(tovo, "quit_dialog.png"));
    tovo.press_key("Return"); // Save has the focus; the project gets the offered name
    expect_full_stop(tovo, children, 60s);
    const fs::path saved = tovo.home() / "Documents" / "Tovo" / "Project.xml";
    EXPECT_TRUE(fs::exists(saved));
    EXPECT_NE(tovo_test::read_text(saved).find("Test frame"), std::string::npos);
}

TEST(TovoWindow, ControlQInAPopupQuitsThroughTheCloseRequest) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    ASSERT_TRUE(page_reported_saved(tovo));
    open_test_page("popup.html");
    ASSERT_TRUE(tovo.wait_for_report("popup-loaded"));
    const unsigned long popup = tovo.find_window_titled("TOVO test popup", 30s);
    ASSERT_NE(popup, 0u);
    const std::vector<pid_t> children = tovo.children();
    tovo.press_key("q", true, popup);
    expect_full_stop(tovo, children, 30s);
}

TEST(TovoWindow, TheFileMenusQuitAsksLikeTheCloseButton) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    open_unsaved_project(tovo);
    tovo.press_key("F10");  // opens the File menu
    tovo.press_key("Down"); // Quit, its first item
    tovo.press_key("Return");
    ASSERT_TRUE(window_shows(tovo, "quit_dialog.png"));
    const std::vector<pid_t> children = tovo.children();
    tovo.press_key("Tab"); // from Save to "Quit without saving"
    tovo.press_key("Return");
    expect_full_stop(tovo, children, 30s);
}

// Starts a download of report.txt and answers the save dialog with Return.
unsigned long save_dialog_for_download(tovo_session &tovo) {
    open_test_page("download.html");
    EXPECT_TRUE(tovo.wait_for_report("download-asked"));
    const unsigned long dialog = tovo.find_window_titled("Save File", 30s);
    EXPECT_NE(dialog, 0u);
    return dialog;
}

TEST(TovoWindow, DownloadsGoToTheDownloadsFolderAndAConfirmedReplaceReplaces) {
    // No XDG downloads folder is configured here (no user-dirs.dirs).
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    const fs::path saved = tovo.home() / "Downloads" / "report.txt";
    unsigned long dialog = save_dialog_for_download(tovo);
    ASSERT_NE(dialog, 0u);
    tovo.press_key("Return", false, dialog); // the suggested name, in the offered folder
    EXPECT_TRUE(
        eventually([&] { return tovo_test::read_text(saved) == "the downloaded report\n"; }, 30s));

    // Again: the file exists; the dialog asks, and Replace replaces it.
    { std::ofstream(saved) << "old"; }
    dialog = save_dialog_for_download(tovo);
    ASSERT_NE(dialog, 0u);
    tovo.press_key("Return", false, dialog);
    // The confirmation opens over the dialog.
    const unsigned long confirmation = tovo.find_window_besides({tovo.window(), dialog}, 30s);
    ASSERT_NE(confirmation, 0u);
    tovo.press_key("r", false, confirmation, true); // Alt+R: "_Replace"
    EXPECT_TRUE(
        eventually([&] { return tovo_test::read_text(saved) == "the downloaded report\n"; }, 30s));
    close_cleanly(tovo);
}

// Lines of the engine's log that hold `text`.
std::size_t engine_log_lines_with(tovo_session &tovo, const std::string &text) {
    std::istringstream lines(tovo.engine_log());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(text) != std::string::npos;
    return count;
}

// Whether the backend's working copy of the project holds `text`.
bool working_copy_holds(tovo_session &tovo, const std::string &text) {
    return tovo_test::read_text(tovo.program_dir() / "configuration_tovo.xml").find(text) !=
           std::string::npos;
}

bool backend_reports_unsaved_changes() {
    const std::optional<std::string> reply =
        tovo_session::web_request("GET", "/api/project_status");
    return reply && reply->find("\"project_dirty\": \"true\"") != std::string::npos;
}

TEST(TovoWindow, ACloseOnAnotherPageAsksTheBackendForTheProjectsState) {
    const std::string frames_loaded = "load-finished: http://127.0.0.1:8080/frames";
    const struct {
        bool changed_elsewhere;
        const char *name;
    } cases[] = {
        {false, "the project is saved"},
        {true, "another program changed the project"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tovo_session tovo;
        ASSERT_TRUE(tovo.start()) << tovo.failure();
        ASSERT_TRUE(page_reported_saved(tovo)); // the shipped page's last word
        // A page that reports nothing: a table's JSON.
        EXPECT_EQ(tovo_session::remote_control("OPENURL http://127.0.0.1:8080/frames"),
                  std::optional<std::string>("+OK"));
        ASSERT_TRUE(engine_logged(tovo, frames_loaded + "\n"));
        if (c.changed_elsewhere) {
            const std::optional<std::string> reply =
                tovo_session::web_request("POST", "/frames", "{\"name\": \"Changed elsewhere\"}");
            ASSERT_TRUE(reply && reply->rfind("HTTP/1.0 200 OK", 0) == 0)
                << reply.value_or("refused");
            ASSERT_TRUE(eventually(backend_reports_unsaved_changes, 10s));
        }
        const std::vector<pid_t> children = tovo.children();
        tovo.request_close();
        if (!c.changed_elsewhere) {
            expect_full_stop(tovo, children, 30s);
            continue;
        }
        // The quit dialog asks; Stay goes back to the page the user was on.
        ASSERT_TRUE(window_shows(tovo, "quit_dialog.png")) << tovo.app_log();
        EXPECT_FALSE(tovo.wait_for_exit(1s));
        tovo.press_key("Escape");
        EXPECT_TRUE(
            eventually([&] { return engine_log_lines_with(tovo, frames_loaded) == 2; }, 30s));
        EXPECT_FALSE(tovo.wait_for_exit(1s));

        // Asked again: Quit without saving ends it all, and the changes are kept.
        tovo.press_key("q", true);
        ASSERT_TRUE(window_shows(tovo, "quit_dialog.png"));
        tovo.press_key("Tab"); // from Save to "Quit without saving"
        tovo.press_key("Return");
        expect_full_stop(tovo, children, 30s);
        EXPECT_TRUE(working_copy_holds(tovo, "Changed elsewhere"));

        // The next start has them again, still unsaved, and asks before quitting.
        const std::size_t earlier = tovo.app_log().size();
        ASSERT_TRUE(tovo.start()) << tovo.failure();
        EXPECT_TRUE(eventually(
            [&] {
                return tovo.app_log().find("The page reports unsaved changes", earlier) !=
                       std::string::npos;
            },
            30s));
        const std::optional<std::string> frames = tovo_session::web_request("GET", "/frames");
        EXPECT_NE(frames.value_or("").find("Changed elsewhere"), std::string::npos);
        tovo.request_close();
        ASSERT_TRUE(window_shows(tovo, "quit_dialog.png"));
        tovo.press_key("Tab");
        tovo.press_key("Return");
        EXPECT_EQ(tovo.wait_for_exit(30s), std::optional<int>(0));
    }
}

TEST(TovoWindow, AnswerToQuitFromAnyPageOfTheBackendQuitsWithUnsavedChanges) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    make_project_dirty(tovo);
    const std::vector<pid_t> children = tovo.children();
    open_test_page("quit.html"); // "quit_immediately": the user's answer, not a report
    expect_full_stop(tovo, children, 30s);
}

TEST(TovoWindow, LoggedAddressesShowNoPasswordAndAreCut) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    const std::string page = "127.0.0.1:8080/tovo-test/flat.html?" + std::string(4000, 'q');
    EXPECT_EQ(tovo_session::remote_control("OPENURL http://admin:s3cret@" + page),
              std::optional<std::string>("+OK"));
    EXPECT_TRUE(engine_logged(tovo, "load-finished: http://***@" + page.substr(0, 200)));
    // Nothing listens on port 9091: the load fails at once, and says where.
    EXPECT_EQ(tovo_session::remote_control("OPENURL http://admin:s3cret@127.0.0.1:9091/"),
              std::optional<std::string>("+OK"));
    EXPECT_TRUE(engine_logged(tovo, "load-failed: http://***@127.0.0.1:9091/"));
    // WebKit reads these as the first one; no log reads them otherwise.
    const char *spellings[] = {"http:///admin:s3cret@", "http://\\admin:s3cret@",
                               "http://admin:my s3cret@"};
    for (std::size_t i = 0; i < std::size(spellings); ++i) {
        const std::string spelled =
            "127.0.0.1:8080/tovo-test/flat.html?spelled" + std::to_string(i);
        EXPECT_EQ(tovo_session::remote_control(std::string("OPENURL ") + spellings[i] + spelled),
                  std::optional<std::string>("+OK"));
        EXPECT_TRUE(engine_logged(tovo, "load-finished: http://***@" + spelled)) << spellings[i];
    }
    const std::string app_log = tovo.app_log();
    EXPECT_NE(app_log.find("Remote ctrl: Requesting url http://***@" + page.substr(0, 200)),
              std::string::npos);
    for (const std::string &log : {app_log, tovo.engine_log()}) {
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
        // A line with the long address carries 2 KiB of it, then its length.
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("tovo-test/flat.html?q") == std::string::npos)
                continue;
            EXPECT_LT(line.size(), 2200u) << line.substr(0, 100);
            EXPECT_NE(line.find("... ("), std::string::npos) << line.substr(0, 100);
        }
    }
    close_cleanly(tovo);
}

TEST(TovoWindow, WithoutADisplayItSaysSoOnStandardErrorAndInItsLog) {
    tovo_session tovo;
    EXPECT_EQ(tovo.run_without_display(30s), std::optional<int>(1));
    const std::string message = "Cannot open the display";
    EXPECT_NE(tovo.stderr_text().find(message), std::string::npos) << tovo.stderr_text();
    EXPECT_NE(tovo.app_log().find(message), std::string::npos);
    // Nothing in the folder it was started from, and nothing started.
    EXPECT_FALSE(fs::exists(tovo.home() / "tovo.log"));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "tovo.pid"));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "main.pid"));
}

// The process TOVO started whose name (as /proc shows it, cut to 15
// characters) is `name`, or -1.
pid_t child_named(tovo_session &tovo, const std::string &name) {
    for (pid_t child : tovo.children())
        if (tovo_test::read_text("/proc/" + std::to_string(child) + "/comm") == name + "\n")
            return child;
    return -1;
}

TEST(TovoWindow, AHungBackendOrPageCannotHoldTheQuit) {
    // A stopped process answers nothing: the backend (the page's quit dialog
    // waits for it), or WebKit's web process (the page never hears of the close).
    const struct {
        const char *stopped;
        close_request how;
    } cases[] = {
        {"main", close_request::close_button},
        {"WebKitWebProces", close_request::control_q},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stopped);
        tovo_session tovo;
        ASSERT_TRUE(tovo.start()) << tovo.failure();
        open_unsaved_project(tovo);
        const std::vector<pid_t> children = tovo.children();
        const pid_t hung = child_named(tovo, c.stopped);
        ASSERT_GT(hung, 0);
        ::kill(hung, SIGSTOP);
        request(tovo, c.how);
        // Within a few seconds TOVO offers to quit anyway.
        const unsigned long offer = tovo.find_window_titled("Quit TOVO anyway?", 30s);
        ::kill(hung, SIGCONT); // its own stop may then be quick
        ASSERT_NE(offer, 0u) << tovo.app_log();
        EXPECT_NE(tovo.app_log().find("Alert: Quit TOVO anyway?: "), std::string::npos);
        tovo.press_key("q", false, offer, true); // Alt+Q: "_Quit anyway"
        expect_full_stop(tovo, children, 30s);
        // The backend's stop kept the unsaved changes in its working copy.
        EXPECT_TRUE(working_copy_holds(tovo, "Test frame"));
    }
}

TEST(TovoWindow, AStopSignalEndsTovoWhateverTheBackendDoes) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    open_unsaved_project(tovo);
    const pid_t backend = tovo.backend_pid();
    ASSERT_GT(backend, 0);
    ::kill(backend, SIGSTOP); // hung for good: it never answers, never ends by itself
    const auto start = std::chrono::steady_clock::now();
    ::kill(tovo.pid(), SIGTERM);
    // A few seconds for the page's answer, up to 10 s for the stop request to
    // the backend, a minute for its stop, then it is killed.
    EXPECT_EQ(tovo.wait_for_exit(120s), std::optional<int>(0)) << tovo.app_log();
    std::printf("TOVO ended %.1f s after SIGTERM\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The backend does not outlive TOVO.
    EXPECT_TRUE(eventually([&] { return !process_running(backend); }, 10s));
    EXPECT_NE(tovo.app_log().find("main did not end within 60 s"), std::string::npos);
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "tovo.pid"));
}

TEST(TovoWindow, StopSignalsEndTovoWhenNobodyAnswers) {
    const struct {
        int signal;
        const char *name;
        bool download_dialog; // else the page's quit dialog waits for an answer
    } cases[] = {
        {SIGINT, "SIGINT, the quit dialog unanswered", false},
        {SIGHUP, "SIGHUP, a save dialog open", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tovo_session tovo;
        ASSERT_TRUE(tovo.start()) << tovo.failure();
        if (c.download_dialog) {
            ASSERT_NE(save_dialog_for_download(tovo), 0u);
        } else {
            open_unsaved_project(tovo);
        }
        const std::vector<pid_t> children = tovo.children();
        ::kill(tovo.pid(), c.signal);
        if (c.download_dialog) {
            expect_full_stop(tovo, children, 40s);
            continue;
        }
        // The signal still asks first.
        EXPECT_TRUE(engine_logged(tovo, "load-finished: http://127.0.0.1:8080/#project/quit"));
        // 10 s for an answer, then the backend's own stop, which keeps the changes.
        expect_full_stop(tovo, children, 40s);
        EXPECT_TRUE(working_copy_holds(tovo, "Test frame"));
    }
}

TEST(TovoWindow, ABackendThatDiesIsReportedAndItsLogKept) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    const pid_t backend = tovo.backend_pid();
    ASSERT_GT(backend, 0);
    const fs::path backend_log = tovo.program_dir() / "tovo.log";
    const std::string crashed_log = tovo_test::read_text(backend_log);
    ASSERT_NE(crashed_log, "");
    ::kill(backend, SIGKILL);
    // The user is told, and so is the log.
    EXPECT_NE(tovo.find_window_titled("TOVO's main process stopped", 30s), 0u) << tovo.app_log();
    const std::string log = tovo.app_log();
    EXPECT_NE(log.find("main stopped unexpectedly (killed by signal 9"), std::string::npos) << log;
    EXPECT_NE(log.find("Alert: TOVO's main process stopped: "), std::string::npos) << log;
    // Nothing is left to ask: the window closes at once.
    tovo.request_close();
    EXPECT_EQ(tovo.wait_for_exit(30s), std::optional<int>(0));

    // The next start warns of the unclean end, and the dead backend's log is
    // still there for the user to send.
    ASSERT_TRUE(tovo.launch()) << tovo.failure();
    const unsigned long warning = tovo.find_window_titled("Warning", 60s);
    ASSERT_NE(warning, 0u) << tovo.app_log();
    tovo.press_key("Return", false, warning);
    ASSERT_TRUE(tovo.wait_for_main_window()) << tovo.failure();
    EXPECT_EQ(tovo_test::read_text(backend_log.string() + ".1").rfind(crashed_log, 0), 0u);
    EXPECT_NE(tovo.app_log().find("is kept as " + backend_log.string() + ".1"), std::string::npos);
    close_cleanly(tovo);
}

// Ctrl+C in the terminal TOVO was started from: SIGINT to its process group.
// It reaches TOVO alone, which stops the backend itself; nothing crashed.
TEST(TovoWindow, CtrlCInItsTerminalStopsTheBackendThroughTovo) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    open_unsaved_project(tovo);
    const pid_t backend = tovo.backend_pid();
    ASSERT_GT(backend, 0);
    EXPECT_NE(::getpgid(backend), tovo.pid()); // not in the terminal's job
    const std::vector<pid_t> children = tovo.children();
    ::kill(-tovo.pid(), SIGINT);
    // The page's quit dialog goes unanswered: 10 s, then TOVO's own stop.
    expect_full_stop(tovo, children, 40s);
    const std::string log = tovo.app_log();
    EXPECT_EQ(log.find("stopped unexpectedly"), std::string::npos) << log;
    EXPECT_EQ(log.find("Alert: TOVO's main process stopped"), std::string::npos) << log;
    EXPECT_NE(log.find("Sending SIGINT to main"), std::string::npos) << log;
    // The backend heard of it from TOVO alone, went through its stop, and
    // kept the changes.
    const std::string backend_log = tovo_test::read_text(tovo.program_dir() / "tovo.log");
    EXPECT_NE(backend_log.find("Received SIGINT signal from port 27027"), std::string::npos);
    EXPECT_EQ(backend_log.find("Received signal: "), std::string::npos) << backend_log;
    EXPECT_NE(backend_log.find("KTHXBAI!"), std::string::npos);
    EXPECT_TRUE(working_copy_holds(tovo, "Test frame"));
}

TEST(TovoWindow, ABackendStoppedByAnotherProgramIsNoCrash) {
    tovo_session tovo;
    ASSERT_TRUE(tovo.start()) << tovo.failure();
    open_unsaved_project(tovo);
    // Its own stop: exit code 0, main.pid removed, the changes kept.
    EXPECT_EQ(tovo_session::control_port("SIGINT"), std::optional<std::string>("+OK"));
    EXPECT_NE(tovo.find_window_titled("TOVO's main process stopped", 30s), 0u) << tovo.app_log();
    const std::string log = tovo.app_log();
    EXPECT_EQ(log.find("stopped unexpectedly"), std::string::npos) << log;
    EXPECT_NE(log.find("main stopped (exit code 0) and removed its pid file"), std::string::npos)
        << log;
    EXPECT_NE(log.find("It kept the project's unsaved changes in its working copy"),
              std::string::npos)
        << log;
    EXPECT_TRUE(working_copy_holds(tovo, "Test frame"));
    // Nothing is left to ask: the window closes at once.
    tovo.request_close();
    EXPECT_EQ(tovo.wait_for_exit(30s), std::optional<int>(0));
}

TEST(TovoWindow, TheOfferToQuitAnywayComesWithinFiveSecondsOfTheFirstRequest) {
    // A stopped process answers nothing: the backend (the page's quit dialog
    // waits for it), or WebKit's web process (the page never hears of the close).
    for (const char *stopped : {"main", "WebKitWebProces"}) {
        SCOPED_TRACE(stopped);
        tovo_session tovo;
        ASSERT_TRUE(tovo.start()) << tovo.failure();
        open_unsaved_project(tovo);
        const std::vector<pid_t> children = tovo.children();
        const pid_t hung = child_named(tovo, stopped);
        ASSERT_GT(hung, 0);
        ::kill(hung, SIGSTOP);
        // Three requests a second apart: the later ones put nothing off.
        const auto first = std::chrono::steady_clock::now();
        tovo.request_close();
        std::this_thread::sleep_for(1s);
        tovo.press_key("q", true);
        std::this_thread::sleep_for(1s);
        tovo.request_close();
        const unsigned long offer = tovo.find_window_titled("Quit TOVO anyway?", 30s);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        std::printf("%s stopped: the offer came %.2f s after the first request\n", stopped, took);
        ASSERT_NE(offer, 0u) << tovo.app_log();
        EXPECT_LT(took, 5.0 * tovo_test::sanitizer_slowdown);

        const bool backend_hangs = std::string(stopped) == "main";
        if (!backend_hangs)
            ::kill(hung, SIGCONT);
        // Ctrl+Q in the offer quits, as in every TOVO window.
        tovo.press_key("q", true, offer);
        if (backend_hangs) {
            // TOVO stops its hung backend (up to a minute): a second start
            // meanwhile says so.
            ASSERT_TRUE(
                eventually([&] { return fs::exists(tovo.data_dir() / "tovo.stopping"); }, 30s));
            const pid_t another = tovo.launch_another();
            ASSERT_GT(another, 0);
            const unsigned long alert = tovo.find_window_titled("TOVO is still stopping", 30s);
            EXPECT_NE(alert, 0u) << tovo.app_log();
            if (alert != 0)
                tovo.press_key("Return", false, alert);
            int status = 0;
            EXPECT_TRUE(
                eventually([&] { return ::waitpid(another, &status, WNOHANG) == another; }, 30s));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        }
        ::kill(hung, SIGCONT); // the backend's own stop is then quick
        expect_full_stop(tovo, children, 60s);
        EXPECT_FALSE(fs::exists(tovo.data_dir() / "tovo.stopping"));
    }
}

// Launches TOVO on a backend that never answers (the fake's start page is
// missing) and gives that backend's pid once TOVO's probes have begun.
void launch_on_unanswering_backend(tovo_session &tovo, pid_t &backend) {
    tovo.use_backend(FAKE_BACKEND_PATH);
    ::setenv("FAKE_HTTP", "404", 1);
    ASSERT_TRUE(tovo.launch()) << tovo.failure();
    ::unsetenv("FAKE_HTTP");
    ASSERT_TRUE(eventually(
        [&] {
            return tovo_test::read_text(tovo.data_dir() / "fake.log").find("8080 GET") !=
                   std::string::npos;
        },
        30s));
    backend = tovo.backend_pid();
    ASSERT_GT(backend, 0);
}

// A backend that never answers (the fake's start page is missing): TOVO waits
// up to 30 s for it, unless a stop signal comes.
TEST(TovoWindow, AStopSignalDuringTheStartEndsItAtOnce) {
    tovo_session tovo;
    pid_t backend = 0;
    ASSERT_NO_FATAL_FAILURE(launch_on_unanswering_backend(tovo, backend));
    const auto start = std::chrono::steady_clock::now();
    ::kill(tovo.pid(), SIGTERM);
    EXPECT_EQ(tovo.wait_for_exit(std::chrono::seconds(5 * tovo_test::sanitizer_slowdown)),
              std::optional<int>(0))
        << tovo.app_log();
    std::printf("TOVO ended %.2f s after SIGTERM during the start\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(tovo.app_log().find("Failed to start"), std::string::npos) << tovo.app_log();
    EXPECT_FALSE(process_running(backend));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "main.pid"));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "tovo.pid"));
}

// The same with a backend that hangs (stopped, SIGSTOP): TOVO stops it with
// the time any stop of it gets, and meanwhile a second start hears that TOVO
// is stopping, not that it runs.
TEST(TovoWindow, AStartThatStopsAHungBackendSaysSo) {
    tovo_session tovo;
    pid_t backend = 0;
    ASSERT_NO_FATAL_FAILURE(launch_on_unanswering_backend(tovo, backend));
    ::kill(backend, SIGSTOP);
    ::kill(tovo.pid(), SIGTERM);
    EXPECT_TRUE(eventually([&] { return fs::exists(tovo.data_dir() / "tovo.stopping"); }, 30s))
        << tovo.app_log();
    const pid_t another = tovo.launch_another();
    ASSERT_GT(another, 0);
    const unsigned long alert = tovo.find_window_titled("TOVO is still stopping", 30s);
    EXPECT_NE(alert, 0u) << tovo.app_log();
    if (alert != 0)
        tovo.press_key("Return", false, alert);
    int status = 0;
    EXPECT_TRUE(eventually([&] { return ::waitpid(another, &status, WNOHANG) == another; }, 30s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(tovo.app_log().find("A stop signal came during the start: stopping main (pid " +
                                  std::to_string(backend) +
                                  ", SIGTERM; killed if it has not "
                                  "ended within 60 s)"),
              std::string::npos)
        << tovo.app_log();
    // Running again, it ends on the SIGTERM it was sent, and TOVO with it.
    ::kill(backend, SIGCONT);
    EXPECT_EQ(tovo.wait_for_exit(30s), std::optional<int>(0)) << tovo.app_log();
    EXPECT_FALSE(process_running(backend));
    EXPECT_NE(tovo.app_log().find("main (pid " + std::to_string(backend) +
                                  ") ended: killed by signal 15 (SIGTERM)"),
              std::string::npos)
        << tovo.app_log();
    EXPECT_EQ(tovo.app_log().find("Failed to start"), std::string::npos) << tovo.app_log();
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "main.pid"));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "tovo.stopping"));
    EXPECT_FALSE(fs::exists(tovo.data_dir() / "tovo.pid"));
}

} // namespace
