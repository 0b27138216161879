#include "common/user_folders.h"

#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {

using tovo_test::temp_folder;
using tovo_test::write_text;

// Points the user's folders at a fresh temporary home.
class CommonUserFolders : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DOCUMENTS_DIR");
    }
    temp_folder home;
};

TEST_F(CommonUserFolders, AppSupportDirIsCreatedPrivateWithItsParents) {
    const std::string expected = home / ".local/share/Tovo";
    EXPECT_EQ(app_support_dir(), expected);
    struct stat info {};
    ASSERT_EQ(::stat(expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(app_support_dir(), expected);

    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    EXPECT_EQ(app_support_dir(), home / "data/Tovo");
}

TEST_F(CommonUserFolders, DocumentsFolderChoice) {
    EXPECT_EQ(documents_directory(), home / "Documents");

    std::filesystem::create_directories(home / ".config");
    write_text(home / ".config/user-dirs.dirs",
               "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    EXPECT_EQ(documents_directory(), home / "Docs");

    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    EXPECT_EQ(documents_directory(), home / "Documents");

    ::setenv("XDG_DOCUMENTS_DIR", "/srv/documents", 1);
    EXPECT_EQ(documents_directory(), "/srv/documents");
}

// A relative folder in these variables is no folder at all to the base
// directory convention: it would be taken from wherever the program was
// started (the backend's own folder), so the default stands in its place.
TEST_F(CommonUserFolders, RelativeFoldersInTheEnvironmentAreIgnored) {
    ::setenv("XDG_DATA_HOME", "data", 1);
    EXPECT_EQ(app_support_dir(), home / ".local/share/Tovo");
    ::setenv("XDG_DATA_HOME", "./data", 1);
    EXPECT_EQ(app_support_dir(), home / ".local/share/Tovo");

    ::setenv("XDG_DOCUMENTS_DIR", "Documents-elsewhere", 1);
    EXPECT_EQ(documents_directory(), home / "Documents");

    // The user-dirs.dirs of a relative XDG_CONFIG_HOME is not read; the one
    // in ~/.config is.
    std::filesystem::create_directories(home / ".config");
    write_text(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    ::setenv("XDG_CONFIG_HOME", "cfg", 1);
    EXPECT_EQ(documents_directory(), home / "Docs");

    // An entry that is neither absolute nor under $HOME is no folder either.
    write_text(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"Docs\"\n");
    EXPECT_EQ(documents_directory(), home / "Documents");
}

// Making a folder names the step that failed, for the message that says why
// a file in it could not be written.
TEST_F(CommonUserFolders, MakingAFolderTellsWhyItFailed) {
    EXPECT_EQ(make_private_folder(home / "a/b/c"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(home / "a/b/c"));
    EXPECT_EQ(make_private_folder(home / "a/b/c"), 0);

    write_text(home / "file", "not a folder");
    EXPECT_EQ(make_private_folder(home / "file"), ENOTDIR);
    EXPECT_EQ(make_private_folder(home / "file/Tovo"), ENOTDIR);
}

TEST_F(CommonUserFolders, DocumentsAppDirIsCreatedOnFirstUse) {
    EXPECT_EQ(documents_app_dir(), home / "Documents/Tovo");
    EXPECT_TRUE(std::filesystem::is_directory(home / "Documents/Tovo"));
    EXPECT_EQ(documents_app_dir(), home / "Documents/Tovo");
}

} // namespace
