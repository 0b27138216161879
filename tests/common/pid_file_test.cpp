/*
 * Tests the pid-file helpers with real child processes: one started under a chosen executable name
 * and one that has already ended. The helpers covered are creating only a new file, deciding
 * whether the pid in a file names a live program of a given name, removing the file or moving it
 * aside, and describing why a file could not be made. Messages logged on the way are read from
 * `tovo.log` in the test's folder.
 */
#include "common/pid_file.h"

#include "common/logger.h"
#include "common/process_info.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tovo_test::read_text;
using tovo_test::temp_folder;
using tovo_test::write_text;

// A running `sleep`, started under the file name of our choice.
class sleeper {
public:
    // `/bin/sleep` is copied under the given name and run from that copy, so the child's
    // executable name is exactly `name`. If `execl` fails, the child exits with code 127. The
    // constructor then waits up to 500 × 10 ms for the name to show, because right after `fork`
    // the child still has the test's own name.
    sleeper(const temp_folder &folder, const std::string &name) {
        const std::string program = folder / name;
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(program.c_str(), name.c_str(), "60", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // Wait (bounded) until the child runs the new program, not our copy.
        for (int i = 0; i < 500 && executable_name_of_pid(pid_) != name; ++i)
            std::this_thread::sleep_for(10ms);
    }
    // The destructor kills the child and reaps it, so no zombie is left with the sleeper's pid.
    ~sleeper() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// The child is waited for before its pid is returned, so that pid names no process at the time of
// return.
pid_t pid_of_ended_process() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class CommonPidFile : public testing::Test {
protected:
    void SetUp() override { set_log_directory(folder.path()); }
    std::string log() const { return read_text(folder / "tovo.log"); }
    temp_folder folder;
    // This member is declared after `folder`, which it needs, so it is initialised after `folder`.
    const std::string pid_path = folder / "main.pid";
};

// Writing the file refuses to replace an existing one: it returns -1 and leaves the old content.
// It does not create a missing parent folder either.
TEST_F(CommonPidFile, WriteCreatesOnlyANewFile) {
    ASSERT_EQ(write_pidfile(pid_path), 0);
    EXPECT_EQ(read_text(pid_path), std::to_string(::getpid()));

    write_text(pid_path, "4711");
    EXPECT_EQ(write_pidfile(pid_path), -1);
    EXPECT_EQ(read_text(pid_path), "4711");

    EXPECT_EQ(write_pidfile(folder / "missing/main.pid"), -1);
}

// A pid counts only if the process is alive and its executable name equals the given name exactly.
// "sleep" does not match "main", and the prefix "mai" does not match "main". A trailing newline
// after the pid is accepted.
TEST_F(CommonPidFile, NamesProcessOnlyForALiveProgramOfThatName) {
    EXPECT_FALSE(pidfile_names_process(pid_path, "main"));
    EXPECT_EQ(log(), "") << "a missing pid file logs nothing";

    const pid_t ended = pid_of_ended_process();
    write_text(pid_path, std::to_string(ended));
    EXPECT_FALSE(pidfile_names_process(pid_path, "main"));
    EXPECT_NE(log().find("] pidfile exists with pid: " + std::to_string(ended) + "\n"),
              std::string::npos);

    const sleeper other(folder, "sleep");
    write_text(pid_path, std::to_string(other.pid()));
    EXPECT_FALSE(pidfile_names_process(pid_path, "main"));
    EXPECT_TRUE(pidfile_names_process(pid_path, "sleep"));

    const sleeper backend_like(folder, "main");
    write_text(pid_path, std::to_string(backend_like.pid()) + "\n");
    EXPECT_TRUE(pidfile_names_process(pid_path, "main"));
    EXPECT_FALSE(pidfile_names_process(pid_path, "mai"));
}

TEST_F(CommonPidFile, ContentWithoutAUsablePidIsStale) {
    // Empty text, a non-number, 0, a negative number, a value too large for a pid, and a lone
    // blank are all treated as naming no process.
    for (const char *content : {"", "abc", "0", "-1", "99999999999", " "}) {
        write_text(pid_path, content);
        EXPECT_FALSE(pidfile_names_process(pid_path, "main")) << '"' << content << '"';
    }
}

TEST_F(CommonPidFile, NamesThisProgram) {
    write_text(pid_path, std::to_string(::getpid()));
    EXPECT_TRUE(pidfile_names_this_program(pid_path));
    write_text(pid_path, std::to_string(pid_of_ended_process()));
    EXPECT_FALSE(pidfile_names_this_program(pid_path));
}

// The file is removed if possible. Otherwise it is renamed to its path with this process's pid
// appended, and the failure is logged.
TEST_F(CommonPidFile, RemoveDeletesOrMovesAside) {
    write_text(pid_path, "1");
    EXPECT_EQ(remove_pidfile(pid_path), 0);
    EXPECT_FALSE(std::filesystem::exists(pid_path));
    EXPECT_EQ(log(), "");

    // A non-empty folder cannot be removed, but it can be moved aside.
    std::filesystem::create_directories(pid_path);
    write_text(pid_path + "/x", "x");
    EXPECT_EQ(remove_pidfile(pid_path), 0);
    EXPECT_TRUE(std::filesystem::exists(pid_path + std::to_string(::getpid())));
    EXPECT_NE(log().find("] Could not delete pid file! remove err code: -1\n"), std::string::npos);

    // Both the removal and the rename fail here. The result is -1 with `errno` still holding the
    // removal's ENOENT, even though a log line was written afterwards.
    errno = 0;
    EXPECT_EQ(remove_pidfile(folder / "missing.pid"), -1);
    EXPECT_EQ(errno, ENOENT); // why it could not be removed, not the logging's
    EXPECT_NE(log().find("] Could not rename pid file either! rename err code: -1\n"),
              std::string::npos);
}

// What a pid file that could not be made is told with: the folder that could
// not be made when that is the cause, else the error of the write itself.
TEST_F(CommonPidFile, FailureCauseNamesTheFolderThatCouldNotBeMade) {
    // A regular file sits where the folder should be, so making `data/Tovo` fails with "Not a
    // directory". That failure is reported instead of the ENOENT that was passed in.
    write_text(folder / "data", "a file where the folder should be");
    EXPECT_EQ(pid_file_failure_cause(folder / "data/Tovo/main.pid", ENOENT),
              "Not a directory (making its folder " + (folder / "data/Tovo") + ")");
    EXPECT_EQ(pid_file_failure_cause(folder / "Tovo/main.pid", EROFS), "Read-only file system");
}

// Pids 0 and -1 are never taken as processes. A child that has ended and been reaped counts as
// dead.
TEST(CommonProcessInfo, AliveAndNames) {
    EXPECT_TRUE(process_is_alive(::getpid()));
    EXPECT_TRUE(is_process_alive(1));
    EXPECT_FALSE(process_is_alive(0));
    EXPECT_FALSE(process_is_alive(-1));
    EXPECT_FALSE(process_is_alive(pid_of_ended_process()));

    // An ended but unreaped child is still a process.
    const pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    // The pause lets the child exit before the check. It is then a zombie, which still counts as
    // alive until `waitpid` below.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(process_is_alive(zombie));
    ::waitpid(zombie, nullptr, 0);

    EXPECT_EQ(executable_name_of_pid(::getpid()), "common_pid_file_test");
    EXPECT_EQ(get_executable_name(::getpid()), "common_pid_file_test");
    // Asking for the executable name of a process that no longer exists throws instead of
    // returning a name.
    EXPECT_THROW(executable_name_of_pid(pid_of_ended_process()), std::system_error);
}

} // namespace
