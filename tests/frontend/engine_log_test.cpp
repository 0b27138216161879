// tovo_cef.log: the lines written to the captured descriptor reach the file
// stamped, without any URL's user information, capped and escaped, and the
// file is rotated like the other logs.
#include "frontend/engine_log.h"

#include "common/logger.h"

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

// tovo_cef.log in a folder of its own, fed through a descriptor that stands
// in for standard error.
class EngineLog : public testing::Test {
protected:
    void TearDown() override {
        if (target_ >= 0)
            ::close(target_);
        fs::remove_all(folder_);
    }

    void capture(std::uintmax_t rotation = log_rotation_size) {
        fs::create_directories(folder_);
        target_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(target_, 0);
        ASSERT_TRUE(engine_log::capture(path_.string(), target_, rotation));
    }
    void write(const std::string &text) const {
        ASSERT_EQ(::write(target_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Both files, once `text` has reached one of them (or 30 s have passed).
    std::string logged_once(const std::string &text) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::string both = all_text();
        while (both.find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            both = all_text();
        }
        return both;
    }
    std::string all_text() const { return read_text(previous_) + read_text(path_); }

    const fs::path folder_ =
        fs::temp_directory_path() / ("tovo-engine-log-" + std::to_string(::getpid()));
    const fs::path path_ = folder_ / "tovo_cef.log";
    const fs::path previous_ = folder_ / "tovo_cef.log.1";
    int target_ = -1;
};

TEST_F(EngineLog, LinesAreStampedAndTheFileIsRotated) {
    constexpr std::uintmax_t rotation = 4096;
    capture(rotation);
    const std::string line = "engine message " + std::string(100, 'm') + "\n";
    for (int i = 0; i < 100; ++i) // about 12 KiB: three rotations
        write(line);
    // WebKit names the URLs it loads; their user information stays out.
    write("console: http://admin:s3cret@127.0.0.1:8080/frames failed\n");
    write("last line\r\n");
    logged_once("] last line\n");
    // The front end's own lines about the engine go to the same file.
    engine_log::write("load-failed: http://127.0.0.1:9091/ refused");
    const std::string text = logged_once("load-failed");
    EXPECT_NE(text.find("] load-failed: http://127.0.0.1:9091/ refused\n"), std::string::npos);
    EXPECT_NE(text.find("] last line\n"), std::string::npos); // CR LF ends a line too
    EXPECT_EQ(text.rfind('[', 0), 0u);                        // stamped
    EXPECT_NE(text.find("] console: http://***@127.0.0.1:8080/frames failed\n"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    ASSERT_TRUE(fs::exists(previous_));
    // Each file holds at most one line past the rotation size.
    for (const fs::path &file : {path_, previous_}) {
        if (fs::exists(file)) {
            EXPECT_LT(fs::file_size(file), rotation + 200) << file;
        }
    }
}

// WebKit's lines are outside text like any other: each carries at most
// log_excerpt_size bytes, control characters escaped, and a line longer than
// engine_log::longest_line is masked as a whole, never cut inside a URL.
TEST_F(EngineLog, WebKitLinesAreMaskedWholeThenCappedAndEscaped) {
    capture();
    const std::size_t cut = engine_log::longest_line;
    const std::string collapsing = "http://" + std::string(cut, 'u') + "@h/";
    const struct {
        std::string line;
        std::string logged; // what follows the stamp
    } cases[] = {
        {"\x1b[31mred\x1b[0m\tdone", "\\x1b[31mred\\x1b[0m\\tdone"},
        {std::string(5000, 'a'), std::string(log_excerpt_size, 'a') + "... (5000 bytes)"},
        // A URL across the point where the reading of a line stops.
        {std::string(cut - 10, 'x') + "http://user:s3cret@host/ end",
         std::string(log_excerpt_size, 'x') + "... (" + std::to_string(cut + 18) + " bytes)"},
        // The same, after a URL whose user information takes most of the line.
        {std::string(collapsing, 0, cut - 19) + "@h/ http://user:s3cret@host/ end",
         "http://***@h/ http://***... (" + std::to_string(cut + 13) + " bytes)"},
    };
    for (const auto &c : cases)
        write(c.line + "\n");
    write("last line\n");
    const std::string text = logged_once("] last line\n");
    EXPECT_EQ(text.find("s3"), std::string::npos);
    EXPECT_EQ(text.find("cret"), std::string::npos);
    for (const auto &c : cases)
        EXPECT_NE(text.find("] " + c.logged + "\n"), std::string::npos) << c.logged.substr(0, 60);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LT(line.size(), log_excerpt_size + 100) << line.substr(0, 100);
}

} // namespace
