// Start-up and stop of the real backend: its first output, its log, the pid
// file that keeps it single, the installation checks and the stop signals.
#include "tests/support/backend_process.h"
#include "tests/support/private_mounts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tovo_test::backend_process;
namespace fs = std::filesystem;

// Splits the text at line feeds with std::getline; a final line feed adds no empty element, so a
// log of three full lines gives three entries.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Drops the 22-byte stamp "[YYYY-MM-DDTHH:MM:SS] " (bracket, 19 characters, bracket, space) from
// each line. A line shorter than that is kept whole rather than cut, so an unstamped short line
// still shows up as a message.
std::vector<std::string> log_messages(const std::string &log) {
    std::vector<std::string> messages;
    for (const std::string &line : lines_of(log))
        messages.push_back(line.size() >= 22 ? line.substr(22) : line);
    return messages;
}

// Matches whole messages only: a logged message that merely starts or ends with `message` is not
// found. Tests that need part of a line search the raw log with find instead.
bool contains(const std::vector<std::string> &messages, const std::string &message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// Creates the parent folders first, so a fixture can be placed where the backend has made no
// folder yet. The temporary stream is flushed and closed at the end of the statement, before any
// backend is started. Binary mode keeps the text byte for byte.
void write_text(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Waits (bounded) until the log holds a line with this message.
bool wait_for_log(const backend_process &backend, const std::string &message,
                  std::chrono::seconds timeout = 20s) {
    // Re-reads the whole log on each pass because the backend keeps appending from its own
    // threads. With the 20 s default and 50 ms pauses that is at most about 400 reads before
    // giving up with false.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (contains(log_messages(backend.read_log()), message))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Forks a child that exits at once and reaps it, so the returned pid belonged to a process that
// has ended. _exit in the child skips atexit handlers and stdio flushing, so the test program's
// buffered output is not written twice.
pid_t pid_of_ended_process() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// The line is compared with its line feed included, so any output printed before it, or a missing
// line feed, fails the check.
TEST(BackendStart, FirstOutputNamesTheProgramFolder) {
    backend_process backend;
    backend.start();
    EXPECT_EQ(backend.first_stdout_line(),
              "Writing configuration and logs to: " + backend.folder() + "\n");
    ASSERT_TRUE(backend.wait_until_ready());
}

TEST(BackendStart, ProgramFolderComesFromTheExecutableNotItsInvocationName) {
    // Started through PATH, argv[0] is a bare name; the backend still finds its folder.
    backend_process::options bare_name;
    // A bare name with no slash gives the backend no path to resolve, so the folder it prints must
    // come from elsewhere than argv[0].
    bare_name.argv0 = "main";
    backend_process backend(bare_name);
    backend.start();
    EXPECT_EQ(backend.first_stdout_line(),
              "Writing configuration and logs to: " + backend.folder() + "\n");
    ASSERT_TRUE(backend.wait_until_ready());
    EXPECT_TRUE(fs::exists(backend.log_path()));
}

TEST(BackendStart, LogIsTruncatedAndEveryLineIsStamped) {
    backend_process backend;
    // An old line is written first; the start must replace it rather than append to it.
    write_text(backend.log_path(), "an old line of a previous run\n");
    backend.start_and_wait();

    const std::vector<std::string> lines = lines_of(backend.read_log());
    // Guards the indexing of messages[0] to messages[2] below and the pid file line; fewer than
    // four lines fails here instead of reading past the end.
    ASSERT_GE(lines.size(), 4u);
    // regex_match needs the whole line to fit, so the stamp must open the line and be followed by
    // exactly one space.
    const std::regex stamped(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] .*)");
    for (const std::string &line : lines)
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    const std::vector<std::string> messages = log_messages(backend.read_log());
    // The first three messages are fixed in this order: the truncation notice, then the two
    // version lines.
    EXPECT_EQ(messages[0], "Log truncated");
    EXPECT_EQ(messages[1], "starting main version:1.3.3.3");
    EXPECT_EQ(messages[2], "version with revision:1.3.3.10303003");
    EXPECT_TRUE(contains(messages, "Wrote pidfile: " + backend.pid_file()));
    EXPECT_FALSE(contains(messages, "an old line of a previous run"));
    // The previous run ended cleanly (it left no pid file): nothing is kept.
    EXPECT_FALSE(fs::exists(backend.log_path() + ".1"));
}

TEST(BackendStart, PidFileHoldsTheBackendsPidWhileItRuns) {
    backend_process backend;
    backend.start_and_wait();
    // read_file is compared with the bare decimal pid, so any trailing line feed in the pid file
    // would fail the check.
    EXPECT_EQ(backend.read_file(backend.pid_file()), std::to_string(backend.pid()));
    // A normal stop returns 0 and must remove the pid file it wrote.
    EXPECT_EQ(backend.stop(), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(backend.pid_file()));
}

struct second_start_case {
    const char *name;
    bool same_program_folder;
};
// gtest prints a parameter through this overload; printing only the name keeps failure output
// short for a struct with no stream operator.
void PrintTo(const second_start_case &c, std::ostream *os) {
    *os << c.name;
}

class BackendSecondStart : public testing::TestWithParam<second_start_case> {};

TEST_P(BackendSecondStart, RefusesAndLeavesTheFirstBackendAlone) {
    backend_process first;
    first.start_and_wait();
    // Snapshots of the first backend's pid file and log, taken before the second start, so
    // anything the refused start writes into them is caught.
    const std::string pid_file_before = first.read_file(first.pid_file());
    const std::string log_before = first.read_log();

    backend_process::options beside_first;
    beside_first.beside = &first;
    // The parameter puts the second backend either in its own program folder or in the first
    // one's; both must be refused through the shared pid file.
    beside_first.same_program_folder = GetParam().same_program_folder;
    backend_process second(beside_first);
    second.start();
    EXPECT_EQ(second.wait_for_exit(20s), std::optional<int>(1));

    EXPECT_EQ(first.read_file(first.pid_file()), pid_file_before);
    const std::string log_after = first.read_log();
    // The first backend may append lines meanwhile, so only the earlier log must survive as an
    // unchanged prefix; a truncation or rewrite changes that prefix.
    ASSERT_EQ(log_after.substr(0, log_before.size()), log_before)
        << "the running backend's log was rewritten";
    EXPECT_TRUE(contains(log_messages(second.read_log()),
                         "pidfile exists and seems we are already running! exiting!"));
    // A refused start must not have disturbed the first backend: its control port still answers.
    EXPECT_EQ(first.control_request("PING"), std::optional<std::string>("+OK"));
}

INSTANTIATE_TEST_SUITE_P(Folders, BackendSecondStart,
                         testing::Values(second_start_case{"OtherFolder", false},
                                         second_start_case{"SameFolder", true}),
                         [](const testing::TestParamInfo<second_start_case> &info) {
                             return info.param.name;
                         });

struct stale_case {
    const char *name;
    // A function, not a value, so the pid is made when the test runs: a freshly ended child, or
    // this test program's own pid.
    std::string (*content)();
    // The line the look at the pid file leaves in the new log ("" + path for
    // a file without a usable pid).
    bool names_a_pid;
};
void PrintTo(const stale_case &c, std::ostream *os) {
    *os << c.name;
}

class BackendStalePidFile : public testing::TestWithParam<stale_case> {};

TEST_P(BackendStalePidFile, IsRemovedAndTheStartGoesOn) {
    backend_process backend;
    const std::string content = GetParam().content();
    // A pid file left behind, together with a log, stands for a run that did not end cleanly.
    write_text(backend.pid_file(), content);
    write_text(backend.log_path(), "the last line of a run that did not end cleanly\n");
    backend.start_and_wait();
    // That run's log is what support needs: it is kept beside the new one.
    EXPECT_EQ(backend.read_file(backend.log_path() + ".1"),
              "the last line of a run that did not end cleanly\n");

    const std::vector<std::string> messages = log_messages(backend.read_log());
    const auto stale_line = std::find(
        messages.begin(), messages.end(),
        "pidfile existed, but not running backend? did we crash or were we forcefully quitted?");
    ASSERT_NE(stale_line, messages.end()) << backend.read_log();
    // The pid found survives the truncation of the log, just before the line above.
    ASSERT_NE(stale_line, messages.begin());
    // For a content such as "12345" the line before reads "pidfile exists with pid: 12345"; for
    // "", "abc", "0" and "-1" it names the pid file's path instead.
    EXPECT_EQ(*(stale_line - 1), GetParam().names_a_pid
                                     ? "pidfile exists with pid: " + content
                                     : "pidfile exists without a valid pid: " + backend.pid_file())
        << backend.read_log();
    EXPECT_EQ(messages[0], "Log truncated");
    // The stale file has been replaced by one holding this backend's own pid.
    EXPECT_EQ(backend.read_file(backend.pid_file()), std::to_string(backend.pid()));
}

// "0" and "-1" are numbers, yet as kill targets they mean the caller's process group and every
// process the caller may signal, so the test expects them reported as holding no valid pid.
INSTANTIATE_TEST_SUITE_P(
    Contents, BackendStalePidFile,
    testing::Values(stale_case{"EndedProcess",
                               [] { return std::to_string(pid_of_ended_process()); }, true},
                    // This test program runs, but it is not a backend.
                    stale_case{"OtherProgram", [] { return std::to_string(::getpid()); }, true},
                    stale_case{"Empty", [] { return std::string(); }, false},
                    stale_case{"NotANumber", [] { return std::string("abc"); }, false},
                    stale_case{"ProcessGroup", [] { return std::string("0"); }, false},
                    stale_case{"AllProcesses", [] { return std::string("-1"); }, false}),
    [](const testing::TestParamInfo<stale_case> &info) { return info.param.name; });

TEST(BackendStart, UnfinishedTemporariesOfTheConfigurationAreRemoved) {
    backend_process backend;
    // Named after the working copy, then ".tmp-" and six letters or digits; both must be removed.
    const std::string ours[] = {"configuration_tovo.xml.tmp-Ab12Cd",
                                "configuration_tovo.xml.tmp-zzzzzz"};
    // Kept: a ".tmp-" suffix of another length, another base name, and a ".broken-" name; removing
    // any of these fails the test.
    const std::string others[] = {"configuration_tovo.xml.tmp-notes.txt", "notes.xml.tmp-Ab12Cd",
                                  "configuration_tovo.xml.broken-20261214T101010"};
    // The content is cut off mid-tag, as a temporary whose write never finished would be.
    for (const auto &name : ours)
        write_text(backend.folder() + "/" + name, "<?xml version=\"1.0\"?>\n<configura");
    for (const auto &name : others)
        write_text(backend.folder() + "/" + name, "kept");
    backend.start_and_wait();
    for (const auto &name : ours)
        EXPECT_FALSE(fs::exists(backend.folder() + "/" + name)) << name;
    for (const auto &name : others)
        EXPECT_TRUE(fs::exists(backend.folder() + "/" + name)) << name;
    // The log reports the count, here 2, and the working copy's full path in one message.
    EXPECT_TRUE(contains(log_messages(backend.read_log()),
                         "Removed 2 unfinished temporary files of " + backend.folder() +
                             "/configuration_tovo.xml"))
        << backend.read_log();
}

struct broken_installation_case {
    const char *name;
    const char *missing_file;
    // A function of the backend, because the expected text holds its folder, which is known only
    // once the backend object exists.
    std::string (*expected_line)(const backend_process &);
};
void PrintTo(const broken_installation_case &c, std::ostream *os) {
    *os << c.name;
}

class BackendBrokenInstallation : public testing::TestWithParam<broken_installation_case> {};

TEST_P(BackendBrokenInstallation, ExitsWithOneAndLeavesNoPidFile) {
    backend_process backend;
    // Exactly one installed file is removed before the start; the rest of the installation stays
    // in place.
    fs::remove(backend.folder() + "/" + GetParam().missing_file);
    backend.start();
    EXPECT_EQ(backend.wait_for_exit(20s), std::optional<int>(1));

    const std::string expected = GetParam().expected_line(backend);
    // The "] " before the text ties it to the start of a stamped message.
    EXPECT_NE(backend.read_log().find("] " + expected + "\n"), std::string::npos)
        << backend.read_log();
    // A start that fails this check must fail before the pid file is written, or must remove it.
    EXPECT_FALSE(fs::exists(backend.pid_file()));
}

INSTANTIATE_TEST_SUITE_P(
    MissingFiles, BackendBrokenInstallation,
    testing::Values(
        broken_installation_case{
            "Template", "template_configuration_tovo.xml",
            [](const backend_process &b) {
                return "Could not find template configuration at " + b.folder() +
                       "/template_configuration_tovo.xml -- installation corrupt?\n";
            }},
        broken_installation_case{
            "WebPage", "html/index.html",
            [](const backend_process &) {
                return std::string("Could not find configuration files -- installation corrupt?\n");
            }}),
    [](const testing::TestParamInfo<broken_installation_case> &info) { return info.param.name; });

// The per-user data folder (pid file, temporary files) that cannot be
// written, not even by root: a file in its place, or a read-only mount.
struct unwritable_data_folder_case {
    const char *name;
    bool read_only_mount; // else a file where the folder should be
    const char *reason;
};
void PrintTo(const unwritable_data_folder_case &c, std::ostream *os) {
    *os << c.name;
}

class BackendUnwritableDataFolder : public testing::TestWithParam<unwritable_data_folder_case> {};

TEST_P(BackendUnwritableDataFolder, StopsTheStartAndSaysWhy) {
    const unwritable_data_folder_case &c = GetParam();
    // The test reads stderr below, so the backend is created with its stderr captured.
    backend_process backend(backend_process::capturing_stderr());
    std::unique_ptr<tovo_test::bind_mount> mount;
    // The read-only case needs the folder to exist before it is mounted over; the other case puts
    // a plain file at the folder's path, so creating the pid file under it fails with ENOTDIR,
    // whose text is "Not a directory".
    if (c.read_only_mount) {
        tovo_test::enter_private_mounts();
        fs::create_directories(backend.app_support_dir());
        mount = std::make_unique<tovo_test::bind_mount>(backend.app_support_dir());
    } else {
        write_text(backend.app_support_dir(), "not a folder");
    }
    backend.start();
    EXPECT_EQ(backend.wait_for_exit(20s), std::optional<int>(1));
    // One line that names the file and why it could not be written, in the
    // log and, since the log sits beside the program where a user rarely
    // looks, where the user who started it sees it.
    const std::string line = "Cannot write the pid file " + backend.pid_file() + ": " + c.reason;
    // The same line must appear both in the log, as a stamped message, and on stderr.
    EXPECT_NE(backend.read_log().find("] " + line), std::string::npos) << backend.read_log();
    const std::string said = backend.stderr_text();
    // On stderr the line carries the "main: " prefix.
    EXPECT_NE(said.find("main: " + line), std::string::npos) << said;
    EXPECT_NE(said.find("in " + backend.app_support_dir() + ","), std::string::npos) << said;
    // The older, vaguer wording must not appear next to the precise line.
    EXPECT_EQ(said.find("Could not write pid file"), std::string::npos) << said;
    // The start stops before the web server is started.
    EXPECT_EQ(backend.read_log().find("started webserver"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, BackendUnwritableDataFolder,
    testing::Values(unwritable_data_folder_case{"FileInItsPlace", false, "Not a directory"},
                    unwritable_data_folder_case{"ReadOnly", true, "Read-only file system"}),
    [](const testing::TestParamInfo<unwritable_data_folder_case> &info) {
        return info.param.name;
    });

// A relative XDG_DATA_HOME names no folder (the base directory convention):
// the pid file goes to the default folder, not under wherever the backend
// was started.
TEST(BackendStart, RelativeDataHomeIsIgnored) {
    backend_process backend;
    // A relative value, which the base directory convention says to ignore.
    backend.add_environment("XDG_DATA_HOME=data");
    backend.start_and_wait();
    // The default data folder under the test's home directory.
    const std::string pid_file = backend.home() + "/.local/share/Tovo/main.pid";
    EXPECT_TRUE(fs::is_regular_file(pid_file)) << backend.read_log();
    EXPECT_NE(backend.read_log().find("Wrote pidfile: " + pid_file), std::string::npos)
        << backend.read_log();
    // A relative value taken at face value would have created "data" under the home or under the
    // program folder; neither may exist.
    EXPECT_FALSE(fs::exists(backend.home() + "/data"));
    EXPECT_FALSE(fs::exists(backend.folder() + "/data"));
    EXPECT_EQ(backend.stop(), std::optional<int>(0));
}

// A folder where the working copy belongs: every save would fail, so the
// backend does not start as though it could keep the project.
TEST(BackendStart, WorkingCopyThatIsAFolderStopsTheStart) {
    backend_process backend(backend_process::capturing_stderr());
    const std::string configuration = backend.folder() + "/configuration_tovo.xml";
    // A directory at the working copy's path, which no save can write as a file.
    fs::create_directories(configuration);
    backend.start();
    EXPECT_EQ(backend.wait_for_exit(20s), std::optional<int>(1));
    const std::string said = backend.stderr_text();
    EXPECT_NE(said.find("Cannot use the project's working copy " + configuration +
                        ": it is a folder, not a regular file"),
              std::string::npos)
        << said;
    // The start is refused before any pid file is written and before the web server starts.
    EXPECT_FALSE(fs::exists(backend.pid_file()));
    EXPECT_EQ(backend.read_log().find("started webserver"), std::string::npos);
}

// A backend folder this user cannot write (installed by root, run by a user):
// the whole folder, only its log, or all but its log.
struct unwritable_folder_case {
    const char *name;
    bool folder_writable; // where the working copy is saved
    bool log_writable;
};
void PrintTo(const unwritable_folder_case &c, std::ostream *os) {
    *os << c.name;
}

class BackendUnwritableFolder : public testing::TestWithParam<unwritable_folder_case> {};

TEST_P(BackendUnwritableFolder, StopsTheStartAndSaysWhatWhereAndHow) {
    using tovo_test::bind_mount;
    const unwritable_folder_case &c = GetParam();
    // Private mounts are entered before any mount is made.
    tovo_test::enter_private_mounts();
    backend_process backend(backend_process::capturing_stderr());
    // Both there, as after an earlier run: a start that cannot write them
    // must not take the old ones for its own.
    write_text(backend.log_path(), "an earlier run's log\n");
    const std::string configuration = backend.folder() + "/configuration_tovo.xml";
    // A valid working copy copied from the installed template, so only the write permission can
    // make the start fail.
    write_text(configuration,
               backend.read_file(backend.folder() + "/template_configuration_tovo.xml"));
    std::vector<std::unique_ptr<bind_mount>> mounts; // hold until the test ends
    if (!c.folder_writable)
        mounts.push_back(std::make_unique<bind_mount>(backend.folder()));
    // LogOnly: only the log file is mounted over, so the folder and the working copy stay
    // writable.
    if (!c.log_writable && c.folder_writable)
        mounts.push_back(std::make_unique<bind_mount>(backend.log_path()));
    // AllButTheLog: a writable file from the home directory is mounted at the log's path after the
    // folder's mount, so it lies on top of that mount.
    if (c.log_writable && !c.folder_writable) {
        const std::string writable_log = backend.home() + "/tovo.log";
        write_text(writable_log, "");
        mounts.push_back(std::make_unique<bind_mount>(writable_log, backend.log_path(),
                                                      bind_mount::access::writable));
    }
    backend.start();
    EXPECT_EQ(backend.wait_for_exit(20s), std::optional<int>(1));

    const std::string said = backend.stderr_text();
    const std::string configuration_line =
        "Cannot save the project's working copy " + configuration + ": Read-only file system";
    // Each expected line must be on stderr exactly when its part is unwritable: Folder expects
    // both, LogOnly only the log line, AllButTheLog only the working copy line.
    const std::vector<std::pair<bool, std::string>> problems = {
        {!c.log_writable, "Cannot write the log " + backend.log_path() + ": Read-only file system"},
        {!c.folder_writable, configuration_line}};
    for (const auto &[expected, line] : problems)
        EXPECT_EQ(said.find(line) != std::string::npos, expected) << line << "\n" << said;
    EXPECT_NE(said.find("in its own folder, " + backend.folder() + ","), std::string::npos) << said;
    EXPECT_NE(said.find("Make that folder writable for this user"), std::string::npos) << said;
    // Nothing was served and nothing kept: no pid file, no web server.
    EXPECT_FALSE(fs::exists(backend.pid_file()));
    EXPECT_EQ(backend.read_log().find("started webserver"), std::string::npos);
    // Only when the log can be written does the working copy problem have to appear there too.
    if (c.log_writable) {
        EXPECT_NE(backend.read_log().find(configuration_line), std::string::npos)
            << backend.read_log();
    }
}

INSTANTIATE_TEST_SUITE_P(Installations, BackendUnwritableFolder,
                         testing::Values(unwritable_folder_case{"Folder", false, false},
                                         unwritable_folder_case{"LogOnly", true, false},
                                         unwritable_folder_case{"AllButTheLog", false, true}),
                         [](const testing::TestParamInfo<unwritable_folder_case> &info) {
                             return info.param.name;
                         });

// A listener on 127.0.0.1:port held by the test itself; -1 when it failed.
int occupy_port(int port) {
    // Listens with a backlog of one; the caller owns the descriptor and closes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When the port is already taken, bind fails and -1 is returned, so ASSERT_GE stops the test
    // instead of letting it run against a listener that belongs to someone else.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status line of GET `path` on 127.0.0.1:8080 ("" when nothing answers).
std::string http_status_line(const std::string &path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each recv waits at most five seconds, so a server that accepts but never answers cannot
    // stall the test.
    timeval five_seconds{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five_seconds, sizeof five_seconds);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[512];
        ssize_t n;
        // Reads only until the first CRLF has arrived or the connection ends; the rest of the
        // reply is not needed.
        while (reply.find("\r\n") == std::string::npos &&
               (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // "HTTP/1.1 200 OK\r\n..." gives "HTTP/1.1 200 OK"; with no CRLF, find returns npos and the
    // whole reply, "" when the connect failed, is returned.
    return reply.substr(0, reply.find("\r\n"));
}

TEST(BackendStart, WebServerThatCannotStartEndsTheBackend) {
    // Held for the whole test and closed only at its end, so the backend can never bind port 8080.
    const int squatter = occupy_port(8080);
    ASSERT_GE(squatter, 0);
    backend_process backend;
    backend.start();
    EXPECT_EQ(backend.wait_for_exit(30s), std::optional<int>(1));
    EXPECT_TRUE(
        contains(log_messages(backend.read_log()), "Could not start the web server, exiting!"))
        << backend.read_log();
    EXPECT_FALSE(fs::exists(backend.pid_file()));
    ::close(squatter);
}

TEST(BackendStart, ControlPortTakenIsRetriedWhileTheBackendRuns) {
    // The control port is held before the start, so the backend's first bind on it fails.
    const int squatter = occupy_port(27027);
    ASSERT_GE(squatter, 0);

    backend_process backend;
    backend.start();
    // Waits for the first output, so the log checks below run against a backend that has already
    // started.
    ASSERT_TRUE(backend.first_stdout_line());
    EXPECT_TRUE(wait_for_log(backend,
                             "Failed create server socket: errno: 98 msg: Address already in use"));
    // The failed accept on the descriptor that never opened is logged, and the backend keeps
    // running instead of ending.
    EXPECT_TRUE(wait_for_log(backend, "Failed accept: errno: 9 msg: Bad file descriptor"));
    EXPECT_TRUE(backend.running());
    // The web server answers 200 on the version path while the control port is still taken.
    EXPECT_TRUE(
        std::regex_match(http_status_line("/api/version/"), std::regex(R"(HTTP/1\.[01] 200 .*)")));

    ::close(squatter);
    // Once the port is free again the backend takes it over and answers.
    EXPECT_TRUE(backend.wait_until_ready()) << backend.read_log();
    EXPECT_EQ(backend.stop(), std::optional<int>(0));
}

struct stop_signal_case {
    const char *name;
    int signal_number;
};
void PrintTo(const stop_signal_case &c, std::ostream *os) {
    *os << c.name;
}

class BackendStopSignal : public testing::TestWithParam<stop_signal_case> {};

TEST_P(BackendStopSignal, StopsPromptlyWithTheNormalStopSequence) {
    backend_process backend;
    backend.start_and_wait();
    // Sent to the running backend alone, with no control request after it, so the signal by itself
    // must end the backend.
    backend.send_signal(GetParam().signal_number);
    // No further control request: the signal alone ends the backend.
    EXPECT_EQ(backend.wait_for_exit(20s), std::optional<int>(0));

    const std::vector<std::string> messages = log_messages(backend.read_log());
    // The log names the signal by its number, followed by the same stop steps as a stop through
    // the control port.
    EXPECT_TRUE(contains(messages, "Received signal: " + std::to_string(GetParam().signal_number) +
                                       " stopping all threads and exiting"));
    EXPECT_TRUE(contains(messages, "Saving data model..."));
    EXPECT_TRUE(contains(messages, "KTHXBAI!"));
    EXPECT_FALSE(fs::exists(backend.pid_file()));
}

// SIGTERM, SIGINT and SIGHUP are each expected to run the normal stop and exit with 0.
INSTANTIATE_TEST_SUITE_P(Signals, BackendStopSignal,
                         testing::Values(stop_signal_case{"Sigterm", SIGTERM},
                                         stop_signal_case{"Sigint", SIGINT},
                                         stop_signal_case{"Sighup", SIGHUP}),
                         [](const testing::TestParamInfo<stop_signal_case> &info) {
                             return info.param.name;
                         });

class BackendFatalSignal : public testing::TestWithParam<stop_signal_case> {};

TEST_P(BackendFatalSignal, EndsTheProcessWithTheSignalsDefaultAction) {
    backend_process backend;
    backend.start_and_wait();
    backend.send_signal(GetParam().signal_number);
    // A death by signal is expected as 128 plus the signal number; for SIGSEGV, 11 on Linux, that
    // is 139.
    EXPECT_EQ(backend.wait_for_exit(20s), std::optional<int>(128 + GetParam().signal_number));
}

// These signals are expected to bypass the stop sequence and end the process by their default
// action.
INSTANTIATE_TEST_SUITE_P(Signals, BackendFatalSignal,
                         testing::Values(stop_signal_case{"Sigsegv", SIGSEGV},
                                         stop_signal_case{"Sigabrt", SIGABRT},
                                         stop_signal_case{"Sigill", SIGILL}),
                         [](const testing::TestParamInfo<stop_signal_case> &info) {
                             return info.param.name;
                         });

} // namespace
