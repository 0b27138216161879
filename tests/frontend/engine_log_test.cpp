// tovo_cef.log: the lines written to the captured descriptor reach the file
// stamped and without any URL's user information, and the file is rotated
// like the other logs.
#include "frontend/engine_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(EngineLog, LinesAreStampedAndTheFileIsRotated) {
    const fs::path folder =
        fs::temp_directory_path() / ("tovo-engine-log-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path path = folder / "tovo_cef.log";
    // A descriptor of our own stands in for standard error.
    const int target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    constexpr std::uintmax_t rotation = 4096;
    ASSERT_TRUE(engine_log::capture(path.string(), target, rotation));

    const std::string line = "engine message " + std::string(100, 'm') + "\n";
    for (int i = 0; i < 100; ++i) // about 12 KiB: three rotations
        ASSERT_EQ(::write(target, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // WebKit names the URLs it loads; their user information stays out.
    const std::string secret = "console: http://admin:s3cret@127.0.0.1:8080/frames failed\n";
    ASSERT_EQ(::write(target, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
    ASSERT_EQ(::write(target, "last line\r\n", 11), 11);

    const fs::path previous = folder / "tovo_cef.log.1";
    auto both = [&] { return read_text(previous) + read_text(path); };
    auto wait_for = [&](const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (both().find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    };
    wait_for("] last line\n");
    // The front end's own lines about the engine go to the same file.
    engine_log::write("load-failed: http://127.0.0.1:9091/ refused");
    wait_for("load-failed");
    const std::string text = both();
    EXPECT_NE(text.find("] load-failed: http://127.0.0.1:9091/ refused\n"), std::string::npos);
    EXPECT_NE(text.find("] last line\n"), std::string::npos); // CR LF ends a line too
    EXPECT_EQ(text.rfind('[', 0), 0u);                        // stamped
    EXPECT_NE(text.find("] console: http://***@127.0.0.1:8080/frames failed\n"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    ASSERT_TRUE(fs::exists(previous));
    // Each file holds at most one line past the rotation size.
    for (const fs::path &file : {path, previous}) {
        if (fs::exists(file)) {
            EXPECT_LT(fs::file_size(file), rotation + 200) << file;
        }
    }
    ::close(target);
    fs::remove_all(folder);
}

} // namespace
