#include "common/files.h"

#include "common/atomic_file.h"

#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>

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
    EXPECT_FALSE(copy_file(folder / "target", folder / "no-folder/target"));
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(CommonFiles, WriteReplacesWholeAndKeepsTheMode) {
    temp_folder folder;
    write_text(folder / "file", "a much longer old content");
    ::chmod((folder / "file").c_str(), 0640);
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
    for (const char *name :
         {"configuration_tovo.xml.tmp-Ab12Cd", "configuration_tovo.xml.tmp-000000"})
        write_text(folder / name, "half");
    const char *kept[] = {"configuration_tovo.xml.tmp-Ab12C", "configuration_tovo.xml.tmp-Ab12Cd7",
                          "configuration_tovo.xml.tmp-Ab.2Cd", "other.xml.tmp-Ab12Cd",
                          "configuration_tovo.xml"};
    for (const char *name : kept)
        if (name != std::string("configuration_tovo.xml"))
            write_text(folder / name, "not ours");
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
        atomic_file_writer abandoned(target);
        abandoned.write("never seen");
    }
    EXPECT_EQ(read_text(target), "the project");
    EXPECT_EQ(remove_stale_temporaries(target), 0);
    EXPECT_TRUE(write_file_atomically(target, "new", durability::unsynced));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(remove_stale_temporaries(target), 0);
}

TEST(CommonFiles, TempFilesAreUniquePrivateAndCreated) {
    temp_folder folder;
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    std::mutex names_mutex;
    std::set<std::string> names;
    std::vector<std::thread> threads;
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
