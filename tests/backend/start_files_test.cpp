// The files the backend keeps for itself and opens at start (its working
// copy, pid file, log, the log of the last run, template, page and
// temporary folder): one that is there but cannot be used is never taken
// for a missing one nor followed elsewhere. The start is refused at once,
// with the file and the cause on standard error, and the file stays as it
// was.
#include "tests/support/backend_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tovo_test::backend_process;
namespace fs = std::filesystem;

// The user the backend runs as when the test runs as root: root's files are
// then as foreign to it as they are after one start under sudo.
constexpr uid_t other_user = 65534;
constexpr gid_t other_group = 65534;

// What a refused start may take: a refusal comes within a second; the rest
// is room for a busy machine and the sanitizers.
constexpr auto refusal_bound = 15s;

const char *const a_project =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration><settings><setting><id>1</id>"
    "<project>Stage left</project></setting></settings><frames><frame><id>1</id><name>Amp "
    "1</name></frame></frames></configuration>";

void write_text(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void make_fifo(const std::string &path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

void make_link(const std::string &target, const std::string &path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// A file root made with mode 0600, which the backend (another user) cannot
// read. When the test does not run as root, a file of mode 0 does the same.
void make_unreadable(backend_process &backend, const std::string &path, const std::string &text) {
    write_text(path, text);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        backend.keep_owner(path);
    } else {
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    }
}

// Everything that tells a file apart: kind, identity, owner, mode, size,
// time of change, and its bytes or where it links to. Read without opening
// anything that is not a regular file (a FIFO would wait for a writer).
std::string snapshot(const std::string &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return "absent";
    std::ostringstream out;
    out << "mode " << std::oct << info.st_mode << std::dec << " inode " << info.st_ino << " owner "
        << info.st_uid << " size " << info.st_size << " changed " << info.st_mtim.tv_sec << "."
        << info.st_mtim.tv_nsec;
    if (S_ISLNK(info.st_mode)) {
        out << " -> " << fs::read_symlink(path).string();
    } else if (S_ISREG(info.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        out << " bytes " << in.rdbuf();
    }
    return out.str();
}

struct start_file_case {
    const char *name;
    // Puts the file in its place; answers the files that must stay as they
    // are (the first is the one the backend must name).
    std::vector<std::string> (*prepare)(backend_process &);
    // What standard error says of it (after the file's path).
    const char *cause;
    // Run as another user (as root): for files root made.
    bool run_as_other_user = false;
};
void PrintTo(const start_file_case &c, std::ostream *os) {
    *os << c.name;
}

std::string working_copy(const backend_process &b) {
    return b.folder() + "/configuration_tovo.xml";
}

const start_file_case start_file_cases[] = {
    // One start under sudo left the working copy root's, mode 0600.
    {"WorkingCopyOfAnotherUser",
     [](backend_process &b) -> std::vector<std::string> {
         make_unreadable(b, working_copy(b), a_project);
         return {working_copy(b)};
     },
     ": Permission denied", true},
    {"WorkingCopyIsAFifo",
     [](backend_process &b) -> std::vector<std::string> {
         make_fifo(working_copy(b));
         return {working_copy(b)};
     },
     ": it is a FIFO, not a regular file"},
    {"WorkingCopyIsALink",
     [](backend_process &b) -> std::vector<std::string> {
         write_text(b.home() + "/elsewhere.xml", a_project);
         make_link(b.home() + "/elsewhere.xml", working_copy(b));
         return {working_copy(b), b.home() + "/elsewhere.xml"};
     },
     ": it is a symbolic link, not a regular file"},
    {"PidFileIsAFifo",
     [](backend_process &b) -> std::vector<std::string> {
         make_fifo(b.pid_file());
         return {b.pid_file()};
     },
     ": it is a FIFO, not a regular file"},
    {"PidFileIsAFolder",
     [](backend_process &b) -> std::vector<std::string> {
         fs::create_directories(b.pid_file());
         return {b.pid_file()};
     },
     ": it is a folder, not a regular file"},
    {"PidFileOfAnotherUser",
     [](backend_process &b) -> std::vector<std::string> {
         make_unreadable(b, b.pid_file(), "4711");
         return {b.pid_file()};
     },
     ": Permission denied", true},
    {"LogIsAFifo",
     [](backend_process &b) -> std::vector<std::string> {
         make_fifo(b.log_path());
         return {b.log_path()};
     },
     ": it is a FIFO, not a regular file"},
    // Followed, the file it names would be truncated.
    {"LogIsALink",
     [](backend_process &b) -> std::vector<std::string> {
         write_text(b.home() + "/notes.txt", "the user's notes\n");
         make_link(b.home() + "/notes.txt", b.log_path());
         return {b.log_path(), b.home() + "/notes.txt"};
     },
     ": it is a symbolic link, not a regular file"},
    // The last run did not end cleanly and its log cannot be kept: it must
    // not be truncated either.
    {"PreviousLogIsAFolder",
     [](backend_process &b) -> std::vector<std::string> {
         write_text(b.pid_file(), "999999999");
         write_text(b.log_path(), "the last line of a run that did not end cleanly\n");
         fs::create_directories(b.log_path() + ".1");
         return {b.log_path() + ".1", b.pid_file()};
     },
     ": it is a folder, not a regular file"},
    {"TemplateIsAFifo",
     [](backend_process &b) -> std::vector<std::string> {
         const std::string path = b.folder() + "/template_configuration_tovo.xml";
         fs::remove(path);
         make_fifo(path);
         return {path};
     },
     ": it is a FIFO, not a regular file"},
    {"TemplateOfAnotherUser",
     [](backend_process &b) -> std::vector<std::string> {
         const std::string path = b.folder() + "/template_configuration_tovo.xml";
         make_unreadable(b, path, b.read_file(path));
         return {path};
     },
     ": Permission denied", true},
    {"WebPageIsAFifo",
     [](backend_process &b) -> std::vector<std::string> {
         const std::string path = b.folder() + "/html/index.html";
         fs::remove(path);
         make_fifo(path);
         return {path};
     },
     ": it is a FIFO, not a regular file"},
    // The folder of temporary files is a link to a folder of another
    // program's: the clean-up at start must not remove its files there.
    {"TemporaryFolderIsALink",
     [](backend_process &b) -> std::vector<std::string> {
         const std::string other = b.home() + "/other-program";
         write_text(other + "/tmp-Ab12Cd", "another program's file");
         make_link(other, b.app_support_dir() + "/tmp");
         return {b.app_support_dir() + "/tmp", other + "/tmp-Ab12Cd"};
     },
     ": it is a symbolic link, not a folder"},
};

class BackendStartFile : public testing::TestWithParam<start_file_case> {};

TEST_P(BackendStartFile, IsRefusedWithItsCauseAndLeftAsItWas) {
    const start_file_case &c = GetParam();
    backend_process::options options = backend_process::capturing_stderr();
    if (c.run_as_other_user && ::geteuid() == 0)
        options.run_as = backend_process::options::user_ids{other_user, other_group};
    backend_process backend(options);
    const std::vector<std::string> kept = c.prepare(backend);
    ASSERT_FALSE(kept.empty());
    std::vector<std::string> before;
    for (const std::string &path : kept)
        before.push_back(snapshot(path));
    // A log that is there is kept whole: the refusal may only add to it.
    const std::string log_before = fs::is_regular_file(fs::symlink_status(backend.log_path()))
                                       ? backend.read_log()
                                       : std::string();

    const auto started = std::chrono::steady_clock::now();
    backend.start();
    const std::optional<int> exit_code = backend.wait_for_exit(refusal_bound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_EQ(exit_code, std::optional<int>(1)) << "after " << took.count() << " ms";

    const std::string said = backend.stderr_text();
    EXPECT_NE(said.find(kept.front() + c.cause), std::string::npos) << said;
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(snapshot(kept[i]), before[i]) << kept[i];
    if (!log_before.empty()) {
        EXPECT_EQ(backend.read_log().substr(0, log_before.size()), log_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, BackendStartFile, testing::ValuesIn(start_file_cases),
                         [](const testing::TestParamInfo<start_file_case> &info) {
                             return info.param.name;
                         });

} // namespace
