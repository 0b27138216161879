// The status page in a real browser: Debian's headless Chromium, driven by
// playwright-core from tests/web, sees a notification arrive after a change.
// Missing Chromium, node or the node modules fail the test: nothing here may
// pass without having run.
#include "tests/web/web_test_support.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tovo_test {
namespace {

using StatusPage = web_backend_test;

TEST_F(StatusPage, ShowsANotificationAfterAChange) {
    const std::filesystem::path folder = TOVO_WEB_TEST_FOLDER;
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
        << "Debian's chromium is not installed (scripts/install-deps.sh)";
    ASSERT_TRUE(std::filesystem::exists(folder / "node_modules" / "playwright-core"))
        << "playwright-core is not installed: run `npm ci` in " << folder
        << " (scripts/install-deps.sh)";

    const std::string command =
        "cd '" + folder.string() + "' && timeout 90 node status_page.browser.mjs 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output << "\n--- backend log ---\n" << backend.read_log();
}

} // namespace
} // namespace tovo_test
