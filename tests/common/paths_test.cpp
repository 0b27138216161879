/*
 * Tests the path string helpers: splitting into folder and base name, joining without normalising,
 * and finding the working directory and the running program's folder. The program folder is
 * compared with the folder of the executable found through `/proc/self/exe`.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

struct split_case {
    std::string path;
    std::string dir;
    std::string base;
};

// The split is made at the last slash. So "/x/" gives an empty base, "/main" gives an empty
// folder, and "a//b" keeps one slash in its folder. A name with no slash is returned as both
// parts.
TEST(CommonPaths, DirAndBaseName) {
    const split_case cases[] = {
        {"/a/b/c.xml", "/a/b", "c.xml"},
        {"folder/file", "folder", "file"},
        {"main", "main", "main"}, // a bare name is its own folder and base
        {"/main", "", "main"},
        {"/x/", "/x", ""},
        {"", "", ""},
        {"a//b", "a/", "b"},
    };
    for (const split_case &c : cases) {
        EXPECT_EQ(dir_name(c.path), c.dir) << c.path;
        EXPECT_EQ(base_name(c.path), c.base) << c.path;
    }
}

// Joining always puts exactly one slash between the parts and never merges slashes or resolves
// "..". An empty first part therefore yields "/b".
TEST(CommonPaths, JoinKeepsEverySlash) {
    EXPECT_EQ(path_join("a", "b"), "a/b");
    EXPECT_EQ(path_join("a/", "b"), "a//b");
    EXPECT_EQ(path_join("a", "/b"), "a//b");
    EXPECT_EQ(path_join("", "b"), "/b");
    EXPECT_EQ(path_join3("/opt/tovo", "html", ""), "/opt/tovo/html/");
    EXPECT_EQ(path_join3("a", "..", "c"), "a/../c");
    EXPECT_EQ(copy_path("x/../y"), "x/../y");
}

TEST(CommonPaths, CurrentDirectoryAndProgramFolder) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(current_directory(), cwd);

    // The program folder comes from the executable itself, whatever argv[0] says.
    char exe[4096];
    // `readlink` does not NUL-terminate. One byte of the buffer is kept free, and the terminator
    // is written at the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    EXPECT_EQ(program_folder("main"), dir_name(exe));
    EXPECT_EQ(program_folder(nullptr), dir_name(exe));
}

} // namespace
