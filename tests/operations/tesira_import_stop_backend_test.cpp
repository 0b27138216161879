// A stop while the real backend imports a large Tesira design: the stop is
// prompt and the import all or nothing, so the project saved by the stop is
// the one before the import. Each case runs in a network namespace of its own.
#include "tests/operations/backend_jobs.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace tovo_test {
namespace {

// As many blocks as a design the import still takes can hold (it reads at
// most 16 MiB): binding them takes long enough for a stop to fall in it.
constexpr int design_blocks = 147166;

// The longest a stop may take, from the moment it is asked for (with the
// sanitizers' margin under them only).
constexpr auto stop_bound = std::chrono::seconds(5) * tovo_test::sanitizer_slowdown;

std::string large_design() {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Tesira><Blocks>";
    text.reserve(design_blocks * 113u);
    for (int i = 0; i < design_blocks; ++i)
        text += "<ORVELUND_AMP instanceTag=\"Amp " + std::to_string(i) +
                "\" proxyIPAddress=\"198.51.100." + std::to_string(20 + i % 200) +
                "\"><ampName>Amp " + std::to_string(i) + "</ampName></ORVELUND_AMP>";
    return text + "</Blocks></Tesira>\n";
}

// Follows a growing log and waits for a line: each look reads only what was
// added since the last one, and looks follow each other closely, so the wait
// ends within milliseconds of the line being written.
class log_follower {
public:
    explicit log_follower(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY)) {}
    ~log_follower() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    log_follower(const log_follower &) = delete;
    log_follower &operator=(const log_follower &) = delete;

    bool wait_for(const std::string &fragment, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[1 << 16];
        while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            // The end of the last read is kept: a line may be cut across two.
            window_.append(buffer, static_cast<std::size_t>(got));
            if (window_.find(fragment) != std::string::npos)
                return true;
            if (window_.size() > fragment.size())
                window_.erase(0, window_.size() - fragment.size());
        }
        return false;
    }

private:
    int fd_;
    std::string window_;
};

std::string tail_of(const std::string &log) {
    constexpr std::size_t shown = 4096;
    return log.size() > shown ? log.substr(log.size() - shown) : log;
}

struct stop_case {
    const char *name;
    int signal_number; // 0: "SIGINT" on the control port
};

void PrintTo(const stop_case &c, std::ostream *out) {
    *out << c.name;
}

class TesiraImportStop : public backend_jobs, public testing::WithParamInterface<stop_case> {};

TEST_P(TesiraImportStop, IsPromptAndLeavesTheProjectAsItWas) {
    // The project before the import, as the backend itself saves it.
    start(design_frame);
    ASSERT_EQ(backend.stop(), std::optional<int>(0));
    const std::string configuration = backend.folder() + "/configuration_tovo.xml";
    const std::string before = backend.read_file(configuration);
    ASSERT_NE(before.find("<name>Stage</name>"), std::string::npos) << before;

    backend_process::options beside;
    beside.beside = &backend;
    beside.same_program_folder = true;
    backend_process again(beside);
    again.start_and_wait();
    ASSERT_TRUE(wait_for_web_port());
    ASSERT_TRUE(wait_for_working_copy());
    const std::string design = backend.home() + "/design.xml";
    std::ofstream(design, std::ios::binary) << large_design();

    log_follower log(again.log_path());
    websocket_client page;
    ASSERT_TRUE(page.wait_for("new front end connected"));
    const auto registered =
        request("POST", "/api/job/register/",
                json_object({{"method", "import_tesira"}, {"input_path", design}}));
    ASSERT_EQ(registered.status, 200) << registered.raw;
    const std::string id = parse_json(registered.body).get<std::string>("id", "");
    ASSERT_EQ(
        request("POST", "/api/job/start/",
                json_object({{"method", "import_tesira"}, {"input_path", design}, {"id", id}}))
            .status,
        200);
    // The stop comes once thousands of blocks are bound (each new frame logs
    // its channels), long before the last.
    ASSERT_TRUE(log.wait_for(" for frame 10000\n", 120s)) << tail_of(again.read_log());

    const auto asked = std::chrono::steady_clock::now();
    if (GetParam().signal_number == 0)
        EXPECT_EQ(again.control_request("SIGINT"), std::optional<std::string>("+OK"));
    else
        again.send_signal(GetParam().signal_number);
    const std::optional<int> exit_code = again.wait_for_exit(60s);
    const auto took = std::chrono::steady_clock::now() - asked;
    RecordProperty(
        "stop_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(exit_code, std::optional<int>(0));
    EXPECT_LT(took, stop_bound) << "the stop took " << std::chrono::duration<double>(took).count()
                                << " s";
    const std::string logged = again.read_log();
    const std::size_t stopped = logged.find("Tesira import: the backend stops");
    EXPECT_NE(stopped, std::string::npos) << "the stop did not fall in the import";
    if (stopped != std::string::npos) // how far the binding had come
        RecordProperty("stopped", logged.substr(stopped, logged.find('\n', stopped) - stopped));
    EXPECT_NE(logged.find("KTHXBAI!"), std::string::npos);
    const std::string after = backend.read_file(configuration);
    EXPECT_TRUE(after == before) << "the stop saved a part of the import: " << after.size()
                                 << " bytes in place of " << before.size();
}

INSTANTIATE_TEST_SUITE_P(Stops, TesiraImportStop,
                         testing::Values(stop_case{"ControlPortSigint", 0},
                                         stop_case{"Sigterm", SIGTERM}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tovo_test
