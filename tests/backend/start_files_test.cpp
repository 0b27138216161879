// The files the backend keeps for itself and opens at start (its working
// copy, pid file, log, the log of the last run, template, page and
// temporary folder): one that is there but cannot be used is never taken
// for a missing one nor followed elsewhere. The start is refused at once,
// with the file and the cause on standard error, and the file stays as it
// was.
#include "tests/support/backend_process.h"
#include "tests/support/private_mounts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tovo_test::backend_process;
using tovo_test::bind_mount;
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

// The mounts of the case that runs, held until its backend has ended (each
// case runs in a process of its own).
std::vector<std::unique_ptr<bind_mount>> *case_mounts = nullptr;

// `source` mounted at `target`, seen by the backend the case starts.
void mount(const std::string &source, const std::string &target, bind_mount::access mode) {
    tovo_test::enter_private_mounts();
    case_mounts->push_back(std::make_unique<bind_mount>(source, target, mode));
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
    {"TemporaryFolderIsAFile",
     [](backend_process &b) -> std::vector<std::string> {
         write_text(b.app_support_dir() + "/tmp", "a file of the user's");
         return {b.app_support_dir() + "/tmp"};
     },
     ": it is a regular file, not a folder"},
    // A file mounted over the working copy (a bind mount of its own, as a
    // container or a sandbox makes one) can be read and even written, but
    // never replaced: every save would fail ("Device or resource busy") and
    // the stop would lose the changes.
    {"WorkingCopyMountedReadOnly",
     [](backend_process &b) -> std::vector<std::string> {
         write_text(working_copy(b), a_project);
         mount(working_copy(b), working_copy(b), bind_mount::access::read_only);
         return {working_copy(b)};
     },
     ": it is a mount point of its own, which cannot be replaced or removed"},
    {"WorkingCopyMountedWritable",
     [](backend_process &b) -> std::vector<std::string> {
         write_text(b.home() + "/project.xml", a_project);
         write_text(working_copy(b), "");
         mount(b.home() + "/project.xml", working_copy(b), bind_mount::access::writable);
         return {working_copy(b), b.home() + "/project.xml"};
     },
     ": it is a mount point of its own, which cannot be replaced or removed"},
    // Found at start, it would be taken for a stale one, fail to go, and the
    // new one could then not be made.
    {"PidFileMountedOnItsOwn",
     [](backend_process &b) -> std::
                                vector<std::string> {
                                    write_text(b.home() + "/pid", "999999999");
                                    write_text(b.pid_file(), "");
                                    mount(b.home() + "/pid", b.pid_file(),
                                          bind_mount::access::writable);
                                    return {b.pid_file(), b.home() + "/pid"};
                                },
     ": it is a mount point of its own, which cannot be replaced or removed"},
    // XDG_DATA_HOME cannot be written, so the pid file's folder cannot be
    // made: that is the cause, not the pid file's missing folder.
    {"PidFileFolderCannotBeMade",
     [](backend_process &b) -> std::
                                vector<std::string> {
                                    const std::string data_home =
                                        fs::path(b.app_support_dir()).parent_path().string();
                                    fs::create_directories(data_home);
                                    mount(data_home, data_home, bind_mount::access::read_only);
                                    return {b.pid_file(), data_home};
                                },
     ": Read-only file system (making its folder"},
    // A pid file a crashed run left, in a folder that cannot be written: the
    // new one cannot be made because the old one cannot go.
    {"StalePidFileThatCannotGo",
     [](backend_process &b) -> std::
                                vector<std::string> {
                                    write_text(b.pid_file(), "999999999");
                                    mount(b.app_support_dir(), b.app_support_dir(),
                                          bind_mount::access::read_only);
                                    return {b.pid_file()};
                                },
     " that a run which did not end cleanly left: Read-only file system"},
};

class BackendStartFile : public testing::TestWithParam<start_file_case> {};

TEST_P(BackendStartFile, IsRefusedWithItsCauseAndLeftAsItWas) {
    const start_file_case &c = GetParam();
    backend_process::options options = backend_process::capturing_stderr();
    if (c.run_as_other_user && ::geteuid() == 0)
        options.run_as = backend_process::options::user_ids{other_user, other_group};
    backend_process backend(options);
    std::vector<std::unique_ptr<bind_mount>> mounts; // gone before the backend's folders
    case_mounts = &mounts;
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
    // Once, in one line: the advice that follows may name it again.
    int naming = 0;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);)
        if (line.find(kept.front()) != std::string::npos &&
            line.rfind("main: The backend leaves these", 0) != 0)
            ++naming;
    EXPECT_EQ(naming, 1) << said;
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
