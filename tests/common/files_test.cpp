/*
 * Exercises the file helpers on real files in temporary folders: byte-exact copying, whole-file
 * replacement, atomic writers that stage a .tmp- file and rename it over the target, folder
 * handles held open across renames and links, private temp-file names and the timestamp format.
 * Several tests race threads or forked processes against the writers to show that every save is
 * whole, no staged file survives, and one writer's clean-up of leftovers never takes a sibling's
 * live file.
 */
#include "common/files.h"

#include "common/atomic_file.h"

#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tovo_test::read_text;
using tovo_test::temp_folder;
using tovo_test::write_text;

TEST(CommonFiles, ExistsMeansReadable) {
    temp_folder folder;
    EXPECT_FALSE(file_exists(folder / "none"));
    write_text(folder / "a", "x");
    EXPECT_TRUE(file_exists(folder / "a"));
}

TEST(CommonFiles, CopyIsByteExact) {
    temp_folder folder;
    // Starts with a NUL and a CR LF pair, then 200000 bytes of i*7 cut to a char; as 7 is odd the
    // low byte steps through all 256 values, so any text-mode or string-length handling would show
    // in the comparison.
    std::string content = std::string("a\0b\r\n", 5);
    for (int i = 0; i < 200000; ++i)
        content += static_cast<char>(i * 7);
    write_text(folder / "source", content);
    ASSERT_TRUE(copy_file(folder / "source", folder / "target"));
    EXPECT_EQ(read_text(folder / "target"), content);
}

TEST(CommonFiles, FailedCopyLeavesTheTargetAlone) {
    temp_folder folder;
    write_text(folder / "target", "the project");
    EXPECT_FALSE(copy_file(folder / "missing", folder / "target"));
    EXPECT_EQ(read_text(folder / "target"), "the project");
    // The target's folder does not exist, so the copy fails, and the listing below must still hold
    // only the original target.
    EXPECT_FALSE(copy_file(folder / "target", folder / "no-folder/target"));
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(CommonFiles, WriteReplacesWholeAndKeepsTheMode) {
    temp_folder folder;
    write_text(folder / "file", "a much longer old content");
    ::chmod((folder / "file").c_str(), 0640);
    // The 25-byte old content is longer than the new 3 bytes, so a write that did not replace the
    // whole file would leave a tail; the 0640 mode set above must survive the replacement.
    ASSERT_TRUE(write_file("new", folder / "file"));
    EXPECT_EQ(read_text(folder / "file"), "new");
    struct stat info {};
    ASSERT_EQ(::stat((folder / "file").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_FALSE(write_file("x", folder / "no-folder/file"));
}

TEST(CommonFiles, OnlyTheTemporariesOfTheGivenFileCountAsStale) {
    temp_folder folder;
    const std::string target = folder / "configuration_tovo.xml";
    write_text(target, "the project");
    // These two match the stale pattern: the target's name, .tmp-, then six letters or digits.
    for (const char *name :
         {"configuration_tovo.xml.tmp-Ab12Cd", "configuration_tovo.xml.tmp-000000"})
        write_text(folder / name, "half");
    // Each kept name misses the pattern in one way: five or seven characters after .tmp-, a dot
    // among the six, another file's prefix, or the target itself.
    const char *kept[] = {"configuration_tovo.xml.tmp-Ab12C", "configuration_tovo.xml.tmp-Ab12Cd7",
                          "configuration_tovo.xml.tmp-Ab.2Cd", "other.xml.tmp-Ab12Cd",
                          "configuration_tovo.xml"};
    for (const char *name : kept)
        if (name != std::string("configuration_tovo.xml"))
            write_text(folder / name, "not ours");
    // A folder and a symbolic link with matching names are left alone, so only regular files are
    // removed.
    std::filesystem::create_directory(folder / "configuration_tovo.xml.tmp-folder");
    std::filesystem::create_symlink(target, folder / "configuration_tovo.xml.tmp-link00");

    EXPECT_EQ(remove_stale_temporaries(target), 2);
    for (const char *name : kept)
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(folder / "configuration_tovo.xml.tmp-folder"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "configuration_tovo.xml.tmp-link00"));
    EXPECT_EQ(read_text(target), "the project");
    EXPECT_EQ(remove_stale_temporaries(folder / "missing-folder/c.xml"), 0);

    // A writer that is given up leaves nothing behind; one that commits leaves the file alone.
    {
        // Destroyed without a commit, this writer must leave the target unchanged and no stale
        // temporary for the count below.
        atomic_file_writer abandoned(target);
        abandoned.write("never seen");
    }
    EXPECT_EQ(read_text(target), "the project");
    EXPECT_EQ(remove_stale_temporaries(target), 0);
    EXPECT_TRUE(write_file_atomically(target, "new", durability::unsynced));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(remove_stale_temporaries(target), 0);
}

// Lists the full paths in folder whose file names contain .tmp-, the marker staged files carry;
// the tests expect an empty list once every writer has finished.
std::vector<std::string> temporaries_in(const std::string &folder) {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

TEST(CommonFiles, WritesThroughASwitchedFolderLinkStayInOneFolder) {
    // The temporary file, the rename and the clean-up after a failure all
    // happen in the folder the writer opened, so none is left behind and
    // every file written is whole, whichever folder the link named.
    temp_folder folder;
    const std::string one = folder / "one", two = folder / "two";
    const std::string link = folder / "link", next = folder / "next";
    std::filesystem::create_directory(one);
    std::filesystem::create_directory(two);
    // The link starts at one; the switcher then flips it between one and two for as long as the
    // writes run.
    ASSERT_EQ(::symlink(one.c_str(), link.c_str()), 0);
    std::atomic<bool> writing{true};
    std::thread switcher([&] {
        // Each turn points next at the other folder and renames it over link, which replaces the
        // link in one step, so link always names one folder or the other.
        for (bool to_two = true; writing; to_two = !to_two) {
            ::symlink((to_two ? two : one).c_str(), next.c_str());
            ::rename(next.c_str(), link.c_str());
        }
    });
    const std::string content(4096, 'x');
    // The result is not checked; only that any file written is whole and that no leftovers remain.
    for (int i = 0; i < 2000; ++i)
        write_file_atomically(link + "/file", content, durability::unsynced);
    writing = false;
    switcher.join();
    for (const std::string &target : {one, two}) {
        EXPECT_EQ(temporaries_in(target), std::vector<std::string>{}) << target;
        // A folder may never have been the link's target during a write, so the file is checked
        // only where it exists.
        if (std::filesystem::exists(target + "/file")) {
            EXPECT_EQ(read_text(target + "/file"), content) << target;
        }
    }
}

TEST(CommonFiles, AWriterInAnOpenFolderTakesOnlyAPlainNameOfARegularFile) {
    temp_folder folder;
    write_text(folder / "kept", "kept");
    write_text(folder / "old", "old");
    ::chmod((folder / "old").c_str(), 0640);
    ASSERT_EQ(::symlink((folder / "kept").c_str(), (folder / "link").c_str()), 0);
    ASSERT_EQ(::symlink((folder / "gone").c_str(), (folder / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(folder / "sub");
    // The handle is opened once, and every writer below resolves its name against that open
    // folder.
    const folder_handle open(folder.path());
    ASSERT_TRUE(open.is_open());
    struct example {
        std::string name;
        bool written;
    };
    // Only new and old are written: an empty name, dot, dot-dot, a path with a slash, a link even
    // when dangling, a FIFO and a subfolder are all refused at commit.
    const example examples[] = {
        {"new", true},    {"old", true},   {"", false},         {".", false},    {"..", false},
        {"sub/x", false}, {"link", false}, {"dangling", false}, {"fifo", false}, {"sub", false},
    };
    for (const example &e : examples) {
        atomic_file_writer file(open, e.name);
        file.write("new content");
        EXPECT_EQ(file.commit(durability::unsynced), e.written) << e.name;
    }
    EXPECT_EQ(read_text(folder / "new"), "new content");
    EXPECT_EQ(read_text(folder / "old"), "new content");
    struct stat info {};
    ASSERT_EQ(::stat((folder / "new").c_str(), &info), 0);
    // A file the writer creates gets 0600, while the existing old keeps the 0640 it had.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder / "old").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // The refused links were not followed: the file link names keeps its text and the dangling
    // link did not create gone.
    EXPECT_EQ(read_text(folder / "kept"), "kept");
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link"));
    EXPECT_FALSE(std::filesystem::exists(folder / "gone"));
    EXPECT_FALSE(std::filesystem::exists(folder / "sub/x"));
    EXPECT_EQ(temporaries_in(folder.path()), std::vector<std::string>{});

    // Opened once: the folder renamed away still receives the file.
    write_text(folder / "source", "copied");
    std::filesystem::create_directory(folder / "first");
    const folder_handle first(folder / "first");
    // The folder is renamed after being opened, so the copy must land in moved through the handle,
    // not through the old path.
    std::filesystem::rename(folder / "first", folder / "moved");
    EXPECT_TRUE(copy_file(folder / "source", first, "copy"));
    EXPECT_EQ(read_text(folder / "moved/copy"), "copied");
    EXPECT_FALSE(copy_file(folder / "missing", first, "copy"));
    EXPECT_EQ(read_text(folder / "moved/copy"), "copied");
}

// Runs `writer` in `count` processes started side by side, each told to go
// once all are up; answers how many ended with 0.
template <typename Writer> int in_processes_side_by_side(int count, Writer writer) {
    // Every child reads from go and nobody writes to it, so the reads end only at end-of-file,
    // once every write end is closed.
    int go[2];
    if (::pipe(go) != 0)
        return 0;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        // The child closes its inherited write end, or its own copy would keep the pipe open and
        // its read would never return.
        if (child == 0) {
            ::close(go[1]);
            char byte = 0;
            while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(writer(i));
        }
        if (child > 0)
            children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]); // every child's read ends at once
    int succeeded = 0;
    for (const pid_t child : children) {
        int status = 0;
        if (::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            ++succeeded;
    }
    return succeeded;
}

// Writers of one name in processes of their own, side by side: each clears
// the leftovers of that name as it starts, and must never take a sibling's
// file, just made, for one (that sibling's save would then fail).
TEST(CommonFiles, WritersOfANameInProcessesSideBySideNeverTakeEachOthersFiles) {
    temp_folder folder;
    const std::string target = folder / "show.xml";
    constexpr int writers = 4, saves = 300;
    const int succeeded = in_processes_side_by_side(writers, [&](int writer) {
        for (int save = 0; save < saves; ++save) {
            const std::string content = std::to_string(writer) + "/" + std::to_string(save);
            if (!write_file_atomically(target, content, durability::unsynced)) {
                std::fprintf(stderr, "writer %d, save %d failed: %s\n", writer, save,
                             std::strerror(errno));
                return 1;
            }
        }
        return 0;
    });
    // Each of the 4 processes must finish all 300 saves; a single failure makes it exit 1 and
    // lowers the count.
    EXPECT_EQ(succeeded, writers) << "a save failed (see its line above)";
    EXPECT_EQ(temporaries_in(folder.path()), std::vector<std::string>{});
}

// Writers of "show.xml" killed (kill -9) in the middle of their writes, side
// by side, as project saves killed with the backend. Answers how many got
// midway.
int kill_writers_midway(const std::string &folder, int count) {
    // Each child writes one byte to ready once its writer is midway, and the parent counts these
    // bytes before killing any child.
    int ready[2];
    if (::pipe(ready) != 0)
        return 0;
    std::vector<pid_t> writers;
    for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            // The partial XML is never committed; the byte is sent only if the writer reports
            // ready, so a writer that is not ready lowers the returned count.
            const folder_handle open(folder);
            atomic_file_writer file(open, "show.xml");
            file.write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration><sett");
            const char byte = 1;
            if (file.ready() && ::write(ready[1], &byte, 1) != 1)
                ::_exit(1);
            ::pause(); // killed here
            ::_exit(0);
        }
        if (child > 0)
            writers.push_back(child);
    }
    ::close(ready[1]);
    // All are midway before any is killed.
    int midway = 0;
    char byte = 0;
    while (midway < static_cast<int>(writers.size()) && ::read(ready[0], &byte, 1) == 1)
        ++midway;
    ::close(ready[0]);
    // SIGKILL runs no destructor, so whatever is left depends only on how the writer staged its
    // file; waitpid reaps each child.
    for (const pid_t writer : writers) {
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
    }
    return midway;
}

TEST(CommonFiles, KilledWritersLeaveNothingAndTheNextWriterRemovesLeftovers) {
    temp_folder folder;
    write_text(folder / "show.xml", "the saved project");
    // A writer of the same name still at work.
    const folder_handle open(folder.path());
    // This writer stays uncommitted through the kills and the next save, and commits last to show
    // that its staged file was not removed.
    atomic_file_writer live(open, "show.xml");
    live.write("still being written");

    // A file that has no name until its writer commits goes with a writer
    // killed before then.
    ASSERT_EQ(kill_writers_midway(folder.path(), 3), 3);
    EXPECT_EQ(temporaries_in(folder.path()), std::vector<std::string>{});
    EXPECT_EQ(read_text(folder / "show.xml"), "the saved project");

    // What a writer killed between naming its file and the rename leaves.
    const std::vector<std::string> leftovers = {"show.xml.tmp-Ab12Cd", "show.xml.tmp-x9Y8z7"};
    for (const std::string &leftover : leftovers)
        write_text(folder / leftover, "<?xml version=\"1.0\"?><configuration>");
    // Files that only look alike, or are not this user's own plain files.
    std::vector<std::string> not_ours = {"show.xml.tmp-notes.txt", "other.xml.tmp-Ab12Cd",
                                         "show.xml.tmp-Fifo00", "show.xml.tmp-Link00"};
    // notes.txt is not six letters or digits, other.xml belongs to another target, and the FIFO
    // and the link are not regular files.
    write_text(folder / "show.xml.tmp-notes.txt", "notes");
    write_text(folder / "other.xml.tmp-Ab12Cd", "another file's");
    ASSERT_EQ(::mkfifo((folder / "show.xml.tmp-Fifo00").c_str(), 0600), 0);
    write_text(folder / "outside", "outside");
    ASSERT_EQ(::symlink((folder / "outside").c_str(), (folder / "show.xml.tmp-Link00").c_str()), 0);
    // Only root can give a file to another owner, so that case is added only when running as root.
    if (::geteuid() == 0) {
        not_ours.push_back("show.xml.tmp-Other0");
        write_text(folder / "show.xml.tmp-Other0", "another user's");
        ASSERT_EQ(::chown((folder / "show.xml.tmp-Other0").c_str(), 65534, 65534), 0);
    }

    // This commit must remove exactly the two leftovers, and none of the look-alikes or the live
    // writer's file.
    atomic_file_writer next(open, "show.xml");
    next.write("the next save");
    ASSERT_TRUE(next.commit(durability::unsynced));
    EXPECT_EQ(read_text(folder / "show.xml"), "the next save");
    for (const std::string &leftover : leftovers)
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / leftover)))
            << leftover;
    // symlink_status judges each name itself, so the link counts as present even if the file it
    // names were gone.
    for (const std::string &name : not_ours)
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder / name)))
            << name;
    EXPECT_EQ(read_text(folder / "outside"), "outside");
    ASSERT_TRUE(live.commit(durability::unsynced)) << "the live writer's file was taken";
    EXPECT_EQ(read_text(folder / "show.xml"), "still being written");
}

TEST(CommonFiles, AnOpenFolderKnowsWhetherItLiesWithinAnother) {
    temp_folder folder;
    std::filesystem::create_directories(folder / "guarded/inner/deeper");
    std::filesystem::create_directory(folder / "other");
    ASSERT_EQ(::symlink((folder / "guarded/inner").c_str(), (folder / "other/way-in").c_str()), 0);
    const std::vector<std::string> guarded{folder / "guarded", folder / "missing"};
    // other/way-in/.. counts as inside because the kernel follows the link before applying ..,
    // reaching guarded itself.
    const std::pair<std::string, bool> examples[] = {
        {folder / "guarded", true},
        {folder / "guarded/inner/deeper", true},
        {folder / "other/way-in", true}, // through a link
        {folder / "other/way-in/..", true},
        {folder / "other", false},
        {folder.path(), false},
        {"/", false},
    };
    for (const auto &[path, inside] : examples) {
        const folder_handle open(path);
        ASSERT_TRUE(open.is_open()) << path;
        EXPECT_EQ(open.lies_within(guarded), inside) << path;
    }
    EXPECT_FALSE(folder_handle(folder / "missing").is_open());
    EXPECT_FALSE(folder_handle(folder / "guarded/nothing").is_open());
}

TEST(CommonFiles, TempFilesAreUniquePrivateAndCreated) {
    temp_folder folder;
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    std::mutex names_mutex;
    std::set<std::string> names;
    std::vector<std::thread> threads;
    // 8 threads each take 100 names at once, so 800 distinct names show that no two calls clash
    // across threads.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                const std::string name = temp_file_name();
                std::lock_guard<std::mutex> lock(names_mutex);
                names.insert(name);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(names.size(), 800u);
    const std::string first = *names.begin();
    EXPECT_EQ(first.rfind(folder / "Tovo/tmp/", 0), 0u) << first;
    struct stat info {};
    // stat succeeding shows that the name is created as a file, not just chosen; the file and its
    // folder are private to the owner.
    ASSERT_EQ(::stat(first.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder / "Tovo/tmp").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    write_text(folder / "source", "copied");
    const std::string copy = copy_to_temp_file(folder / "source");
    EXPECT_EQ(read_text(copy), "copied");
    EXPECT_EQ(copy_to_temp_file(folder / "missing"), "");
}

TEST(CommonFiles, TimestampIsLocalTimeInTheLogFormat) {
    const std::time_t before = std::time(nullptr);
    const std::string text = timestamp_now();
    ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << text;
    std::tm local{};
    ::localtime_r(&before, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M", &local);
    // The same minute, unless the clock turned over between the two reads.
    if (text.compare(0, 16, expected) != 0) {
        const std::time_t after = std::time(nullptr);
        ::localtime_r(&after, &local);
        std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M", &local);
        EXPECT_EQ(text.substr(0, 16), expected);
    }
}

} // namespace
