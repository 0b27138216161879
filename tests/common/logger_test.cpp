/*
 * Tests the process-wide logger and standalone logger objects against real files in a fresh
 * temporary folder. Each check reads a file back whole and matches it against the timestamp
 * pattern. The tests cover stamped lines, truncation, size rotation into a single `.1` file,
 * bursts that hold lines back, excerpts of outside text, files removed under an open logger, and
 * writers on many threads. The fixture points the process logger at the test's folder before every
 * test, so free functions such as `log_message` write to `tovo.log` there.
 */
#include "common/logger.h"

#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

namespace {

using tovo_test::read_text;
using tovo_test::temp_folder;

// Matches the prefix of every written line, such as "[2024-01-31T12:00:00] " (bracketed date and
// time, then one space). Expected texts are built by putting it before each line.
const std::string stamp = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] )";

// `folder` is built before `SetUp` runs, so the process logger always points at a folder that
// exists. That folder is removed when the test ends.
class CommonLogger : public testing::Test {
protected:
    void SetUp() override { set_log_directory(folder.path()); }
    std::string log() const { return read_text(folder / "tovo.log"); }
    temp_folder folder;
};

// The empty message still gets its own stamped line. An embedded newline is written as it is, not
// escaped, so it ends the first line. Only `log_excerpt` escapes.
TEST_F(CommonLogger, LinesAreStampedAndWrittenUnchanged) {
    log_message("hello");
    log_message("");
    log_message("two\nlines");
    EXPECT_TRUE(std::regex_match(
        log(), std::regex(stamp + "hello\n" + stamp + "\n" + stamp + "two\nlines\n")))
        << log();
}

// Truncating drops the earlier "old" line and leaves only the truncation's own stamped line.
TEST_F(CommonLogger, TruncateLeavesOnlyItsLine) {
    log_message("old");
    truncate_log();
    EXPECT_TRUE(std::regex_match(log(), std::regex(stamp + "Log truncated\n"))) << log();

    // This switches the process logger to another file name in the same folder.
    set_log_file(folder.path(), "other.log");
    truncate_log(); // a missing file is created
    EXPECT_TRUE(
        std::regex_match(read_text(folder / "other.log"), std::regex(stamp + "Log truncated\n")));
}

// A 10000-byte argument goes through the printf-style formatting whole, then gets the "=42"
// appended.
TEST_F(CommonLogger, PrintfIsNeverCut) {
    const std::string long_text(10000, 'k');
    log_printf("%s=%d", long_text.c_str(), 42);
    EXPECT_TRUE(std::regex_match(log(), std::regex(stamp + long_text + "=42\n")));
}

// The file not existing afterwards shows that a debug trace does not even open or create the log.
TEST_F(CommonLogger, DebugTracesAreDiscarded) {
    log_debug("trace");
    EXPECT_FALSE(std::filesystem::exists(folder / "tovo.log"));
}

// With its folder missing, the logger neither creates the folder nor throws, and the line is lost.
// Pointing it back at an existing folder makes writing work again.
TEST_F(CommonLogger, MissingFolderDropsLinesSilently) {
    set_log_directory(folder / "missing");
    EXPECT_NO_THROW(log_message("lost"));
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
    set_log_directory(folder.path());
    log_message("kept");
    EXPECT_TRUE(std::regex_match(log(), std::regex(stamp + "kept\n")));
}

// `SetUp` has already fixed the instance on `folder/tovo.log`. A later path given to `instance` is
// ignored, and the same object as `process_logger()` comes back.
TEST_F(CommonLogger, InstanceKeepsItsFirstPath) {
    logger &first = logger::instance("/elsewhere/x.log");
    EXPECT_EQ(&first, &process_logger());
    EXPECT_EQ(first.path(), folder / "tovo.log");
}

// Excerpts keep at most 2048 bytes of the input. For example, `a2048 + "b"` is 2049 bytes: the
// 2048 'a's are kept and "... (2049 bytes)" is added. A text of exactly 2048 bytes comes back
// unchanged.
TEST_F(CommonLogger, ExcerptsOfOutsideTextAreBoundedEscapedAndGiveTheLength) {
    const std::string a2047(2047, 'a');
    const std::string a2048(2048, 'a');
    struct excerpt_case {
        std::string text, logged;
    };
    const excerpt_case cases[] = {
        {"", ""},
        {a2048, a2048},
        {a2048 + "b", a2048 + "... (2049 bytes)"},
        {std::string(1 << 20, 'c'), std::string(2048, 'c') + "... (1048576 bytes)"},
        // No text starts a line of its own, nor hides one.
        {"/nonexistent/\nFAKE LOG LINE", "/nonexistent/\\nFAKE LOG LINE"},
        {"/nonexistent/\nFAKE LOG LINE\r\t", "/nonexistent/\\nFAKE LOG LINE\\r\\t"},
        {std::string("x\0\x1b\x7f", 4), "x\\x00\\x1b\\x7f"},
        // The cut counts the text's bytes, before escaping.
        {std::string(3000, '\n'),
         [] {
             // This builds the expectation for 3000 newlines. The cut is made at 2048 input bytes,
             // so the result holds 2048 two-character `\n` escapes (4096 characters), followed by
             // the original length.
             std::string expected;
             for (int i = 0; i < 2048; ++i)
                 expected += "\\n";
             return expected + "... (3000 bytes)";
         }()},
        // A two-byte character across the cut is left out whole; UTF-8 stays readable.
        {a2047 + "\xC3\xAB" + "z", a2047 + "... (2050 bytes)"},
        {a2048 + "\xC3\xAB", a2048 + "... (2050 bytes)"},
        {std::string(2046, 'a') + "\xE2\x82\xAC" + "z",
         std::string(2046, 'a') + "... (2050 bytes)"},
        {std::string(2045, 'a') + "\xF0\x9F\x98\x80" + "z",
         std::string(2045, 'a') + "... (2050 bytes)"},
        {"\xC3\xAB", "\xC3\xAB"},
    };
    // The failure message shows only the first 40 bytes of the input, because some inputs are a
    // megabyte long.
    for (const auto &c : cases)
        EXPECT_EQ(log_excerpt(c.text), c.logged) << c.text.substr(0, 40);
}

// Text that is already escaped keeps its real newlines, but it is still cut at 2048 bytes and
// tagged with its full length.
TEST_F(CommonLogger, ExcerptsOfEscapedTextKeepTheirLineEnds) {
    EXPECT_EQ(log_excerpt_of_escaped("{\n    \"a\": \"b\"\n}\n"), "{\n    \"a\": \"b\"\n}\n");
    EXPECT_EQ(log_excerpt_of_escaped(std::string(5000, '\n')),
              std::string(2048, '\n') + "... (5000 bytes)");
}

// With a 100-byte limit, one of these long lines stays under the limit and two of them exceed it.
// A rotation happens after the write that reaches the limit: the file is renamed to `.1` and the
// path is left absent until the next write.
TEST_F(CommonLogger, FileRotatesIntoOnePreviousFile) {
    const std::string path = folder / "small.log";
    logger small(path, 100);
    const std::string line(60, 'x'); // 82 bytes with stamp and line end
    small.write("first " + line);
    EXPECT_FALSE(std::filesystem::exists(path + ".1"));
    // The first two lines together pass 100 bytes, so both move to `.1` and no current file
    // exists.
    small.write("second " + line); // reaches 100 bytes: rotated after it
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(read_text(path + ".1").find("second"), std::string::npos);
    small.write("third");
    // "third" plus this line pass 100 bytes again, so `.1` is overwritten with just these two
    // lines and the first two lines are gone.
    small.write("fourth " + line); // the older previous file is replaced
    EXPECT_EQ(read_text(path + ".1").find("first"), std::string::npos);
    EXPECT_NE(read_text(path + ".1").find("fourth"), std::string::npos);
    small.write("fifth");
    EXPECT_TRUE(std::regex_match(read_text(path), std::regex(stamp + "fifth\n")));
    // A start still begins a fresh log, whatever the previous file holds.
    small.truncate();
    EXPECT_TRUE(std::regex_match(read_text(path), std::regex(stamp + "Log truncated\n")));
}

// A burst writes its lines late but in order, and the rotation falls after the
// same line as it does line by line.
TEST_F(CommonLogger, BurstKeepsOrderAndRotation) {
    // The same five lines and the same 100-byte limit as the line-by-line test, so the expected
    // files match that test's end state.
    const std::string path = folder / "burst.log";
    logger small(path, 100);
    const std::string line(60, 'x'); // 82 bytes with stamp and line end
    {
        // While a burst is alive, lines are gathered in memory. The file does not exist until the
        // outermost burst ends.
        logger::burst burst(small);
        logger::burst nested(small); // adds nothing: the outer burst writes
        for (const std::string &text : {"first " + line, "second " + line, std::string("third"),
                                        "fourth " + line, std::string("fifth")})
            small.write(text);
        EXPECT_FALSE(std::filesystem::exists(path)); // gathered, not yet written
    }
    // When the burst ends, rotation is applied line by line: `.1` holds "third" and "fourth", just
    // as without a burst.
    EXPECT_TRUE(std::regex_match(read_text(path + ".1"),
                                 std::regex(stamp + "third\n" + stamp + "fourth x+\n")))
        << read_text(path + ".1");
    EXPECT_TRUE(std::regex_match(read_text(path), std::regex(stamp + "fifth\n")));

    // A full burst is written while it lives; a truncation comes after the
    // lines gathered before it.
    logger large(folder / "large.log");
    logger::burst burst(large);
    const std::string long_line(1000, 'y');
    // The loop writes 1000-byte lines until at least `log_burst_size` bytes are gathered. That
    // makes the burst flush while it is still alive, which is checked next.
    for (std::size_t written = 0; written < log_burst_size; written += long_line.size())
        large.write(long_line);
    EXPECT_GE(read_text(folder / "large.log").size(), log_burst_size);
    // "before" is flushed ahead of the truncation and so is erased by it. "after" is still held by
    // the live burst, so the file holds only the truncation line.
    large.write("before");
    large.truncate();
    large.write("after");
    EXPECT_TRUE(
        std::regex_match(read_text(folder / "large.log"), std::regex(stamp + "Log truncated\n")));
}

// A logger keeps its file open. These checks make sure a removed, emptied or renamed file does not
// swallow later lines or leave gaps in them.
TEST_F(CommonLogger, FileRemovedOrTruncatedUnderTheLoggerTakesTheNextLine) {
    const std::string path = folder / "open.log";
    logger kept(path);
    kept.write("before");
    std::filesystem::remove(path);
    // The logger looks at its file once a second.
    const std::time_t removed_at = std::time(nullptr);
    // This waits until the clock's second changes, so the next write falls in a later second than
    // the removal and the logger checks its file again.
    while (std::time(nullptr) == removed_at)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kept.write("after removal"); // not lost in the removed file
    EXPECT_TRUE(std::regex_match(read_text(path), std::regex(stamp + "after removal\n")))
        << read_text(path);

    std::filesystem::resize_file(path, 0);
    kept.write("after truncation"); // from the new end: no hole of NULs before it
    EXPECT_TRUE(std::regex_match(read_text(path), std::regex(stamp + "after truncation\n")))
        << read_text(path);

    // The open file follows the path: a line after a change goes to the new one.
    kept.set_path(folder / "moved.log");
    kept.write("moved");
    EXPECT_TRUE(std::regex_match(read_text(folder / "moved.log"), std::regex(stamp + "moved\n")));
    // The old path keeps its earlier content; nothing after the change went there.
    EXPECT_TRUE(std::regex_match(read_text(path), std::regex(stamp + "after truncation\n")));
}

// 8 threads each write 300 lines into a logger that rotates at 4096 bytes, so the file rotates
// many times. Only the current file and `.1` are left to check.
TEST_F(CommonLogger, ConcurrentWritersRotateWholeLines) {
    const std::string path = folder / "busy.log";
    constexpr std::uintmax_t rotation = 4096;
    logger busy(path, rotation);
    constexpr int threads = 8;
    constexpr int lines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t, &busy] {
            for (int i = 0; i < lines; ++i)
                busy.write("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (std::thread &w : writers)
        w.join();
    busy.write("done");
    // Every line must be exactly one stamped writer line or the final "done". A line split or
    // merged by two writers would fail this match.
    const std::regex whole(stamp + R"((thread \d line \d+|done))");
    for (const std::string &file : {path, path + ".1"}) {
        const std::string text = read_text(file);
        // Rotated after the line that reached the size: never much more.
        EXPECT_LT(text.size(), rotation + 64) << file;
        std::istringstream in(text);
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            EXPECT_TRUE(std::regex_match(line, whole)) << file << ": " << line;
            ++count;
        }
        EXPECT_GT(count, 0) << file;
    }
    const std::string current = read_text(path);
    // "done" is written after all threads are joined, so it must end the current file.
    EXPECT_EQ(current.substr(current.size() - 6), " done\n");
}

// Here the threads alternate between `log_message` and `log_printf` on the process logger. The
// line count must equal 8 × 200, so no line may be lost or joined to another.
TEST_F(CommonLogger, ConcurrentLinesNeverInterleave) {
    constexpr int threads = 8;
    constexpr int lines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < lines; ++i) {
                if (i % 2)
                    log_message("thread " + std::to_string(t) + " line " + std::to_string(i));
                else
                    log_printf("thread %d line %d", t, i);
            }
        });
    for (std::thread &w : writers)
        w.join();
    std::istringstream in(log());
    std::string line;
    int count = 0;
    const std::regex whole(stamp + R"(thread \d line \d+)");
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    EXPECT_EQ(count, threads * lines);
}

} // namespace
