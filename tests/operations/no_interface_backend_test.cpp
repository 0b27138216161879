// A large site's project on a PC without any interface to its amplifiers
// (the cable out: the namespace holds only its loopback). Every exchange
// must learn that at once, not queue on a look at the host's interfaces:
// otherwise the monitoring passes wait, hear nothing, and the monitoring
// lane grows threads for them as for silent amplifiers, each with its stack
// and its allocator arena, import after import. Against the real backend.
#include "backend/service/monitoring_pace.h"
#include "tests/operations/device_backend.h"
#include "tests/support/occurrences.h"
#include "tests/support/process_status.h"
#include "tests/web/large_project.h"
#include "tests/web/web_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace tovo_test {
namespace {

// Runs `ip` with `arguments` in the test's own namespace; whether it worked.
bool ip(const std::string &arguments) {
    for (const char *program : {"ip", "/usr/sbin/ip", "/sbin/ip"})
        if (std::system((std::string(program) + " " + arguments + " 2>/dev/null").c_str()) == 0)
            return true;
    return false;
}

class NoInterface : public device_backend {
protected:
    void SetUp() override {
        // Deleting one end of the pair deletes both: loopback alone is left.
        ASSERT_TRUE(ip(std::string("link del ") + host_side_interface));
        ASSERT_EQ(isolation_problem(), "");
    }

    long threads() { return status_field(backend.pid(), "Threads"); }
    double resident_mib() {
        return static_cast<double>(status_field(backend.pid(), "VmRSS")) / 1024.0;
    }

    // Samples the threads for `span`, keeping the highest count seen.
    void watch(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            peak_threads = std::max(peak_threads, threads());
            std::this_thread::sleep_for(100ms);
        }
    }

    long peak_threads = 0;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator keeps freed blocks in quarantine on purpose, so
// resident memory says nothing of glibc's arenas there: such a build checks
// the threads and the log, over fewer imports.
constexpr bool memory_is_glibcs = false;
constexpr int imports = 4;
#else
constexpr bool memory_is_glibcs = true;
constexpr int imports = 20;
#endif

// 1,500 Mirel frames with no interface chosen, imported 20 times in a row.
TEST_F(NoInterface, ALargeSiteKeepsItsThreadsAndMemoryImportAfterImport) {
    constexpr int count = 1500;
    start(empty_project);
    if (HasFatalFailure())
        return;
    watch(2s);
    const long idle_threads = peak_threads;
    const std::string project = large_mirel_project(count, 0x100, "");
    const auto running = [&] { return backend.running(); };

    double after_first = 0;
    for (int n = 1; n <= imports; ++n) {
        std::thread sampler([&] { watch(1s); });
        const std::string outcome = import_project(project, 180s * sanitizer_slowdown, running);
        sampler.join();
        ASSERT_EQ(outcome, "done") << "import " << n << "\n" << backend.read_log();
        // A few monitoring rounds over the whole site before the next.
        watch(n == 1 || n == imports ? 5s : 1500ms);
        if (n == 1)
            after_first = resident_mib();
    }
    const double after_last = resident_mib();
    const std::string log = backend.read_log();
    std::printf("[ measured ] %d frames, no interface: resident %.1f MiB after the first import, "
                "%.1f MiB after the %dth (%.2f times); threads idle %ld, at most %ld\n",
                count, after_first, after_last, imports, after_last / after_first, idle_threads,
                peak_threads);

    if (memory_is_glibcs) {
        EXPECT_LE(after_last, 1.5 * after_first) << "resident memory grew over the imports";
    }
    // Beside the backend's own threads: the monitoring lane's and the retry
    // lane's capacity, a rebuild's workers and a few that come and go. A
    // sanitizer build on two busy cores stretches passes past the lane's doubt
    // (670 threads seen once): it gets its margin, still far below the
    // 1,400 and more of exchanges queueing on the interface listing.
    const long thread_bound =
        idle_threads +
        (static_cast<long>(orv::monitoring_lane_threads + orv::retry_lane_threads) + 128 + 32) *
            sanitizer_slowdown;
    EXPECT_LT(peak_threads, thread_bound)
        << occurrences(log, "not connected") << " lines say amplifiers were not asked\n";
    EXPECT_EQ(occurrences(log, "No network interface to reach the amplifiers on"), 1u);

    // An interface that comes is taken, and said once.
    ASSERT_TRUE(ip(std::string("link add ") + host_side_interface + " type veth peer name " +
                   device_side_interface));
    ASSERT_TRUE(
        ip(std::string("addr add ") + host_side_address + "/24 brd + dev " + host_side_interface));
    ASSERT_TRUE(ip(std::string("link set ") + host_side_interface + " up"));
    ASSERT_EQ(isolation_problem(), "");
    const bool taken = eventually(
        [&] {
            return occurrences(backend.read_log(), "Selected network interface: " +
                                                       std::string(host_side_interface)) > 0;
        },
        30s * sanitizer_slowdown);
    EXPECT_TRUE(taken) << backend.read_log();
    EXPECT_EQ(occurrences(backend.read_log(), "Selected network interface: "), 1u);
}

} // namespace
} // namespace tovo_test
