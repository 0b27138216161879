// A large site's project on a PC with no interface to its amplifiers (the
// cable out: the namespace keeps only its loopback), imported 20 times in a
// row as the page imports it: the backend's resident memory after the first
// import and after the last, side by side, and its threads beside its fixed
// ones (the same backend idle) plus the lanes' capacity and a rebuild's
// workers. An
// exchange must learn at once that there is no interface: exchanges that
// queue for it leave passes that hear nothing, and the lane grows threads for
// them (each with its stack and allocator arena) as for silent amplifiers.
//
// Run it inside a private network namespace, with the backend folder:
//   build/tests/isolated_run build/bench/operations/no_interface_bench build/dist [frames]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/service/monitoring_pace.h"
#include "bench/support/backend_end.h"
#include "bench/support/isolation.h"
#include "bench/support/target.h"
#include "tests/support/backend_process.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process_status.h"
#include "tests/web/large_project.h"
#include "tests/web/web_client.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

int frames = 1500;
constexpr int kImports = 20;
constexpr auto kSettle = 5s;
constexpr auto kWatch = 20s;
const tovo_bench::target memory_target{tovo_bench::bound::at_most, 1.5, " times"};
// Never far beyond the fixed threads plus the lanes' capacity and the
// workers of the rebuild each import makes (operations/registry_rebuild.cpp):
// a requeue or a page's sender may come and go beside them.
constexpr std::size_t kRebuildWorkers = 128;
const tovo_bench::target threads_target{tovo_bench::bound::at_most, 1.1};

const char *const empty_project =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>"
    "<settings><setting><id>1</id></setting></settings></configuration>\n";

double median(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : static_cast<double>(values[values.size() / 2]);
}

// Samples the backend's threads ten times a second for `span`.
std::vector<long> threads_over(pid_t pid, std::chrono::milliseconds span) {
    std::vector<long> samples;
    for (const auto end = clock_type::now() + span; clock_type::now() < end;) {
        samples.push_back(tovo_test::status_field(pid, "Threads"));
        std::this_thread::sleep_for(100ms);
    }
    return samples;
}

double resident_mib(pid_t pid) {
    return static_cast<double>(tovo_test::status_field(pid, "VmRSS")) / 1024.0;
}

int run() {
    // Deleting one end of the pair deletes both.
    if (std::system("ip link del tovo0 2>/dev/null || /usr/sbin/ip link del tovo0 2>/dev/null || "
                    "/sbin/ip link del tovo0") != 0)
        return tovo_bench::measurement_failed("the veth pair could not be taken away");
    tovo_bench::require_isolation();

    tovo_test::backend_process backend;
    {
        std::FILE *out = std::fopen((backend.folder() + "/configuration_tovo.xml").c_str(), "w");
        if (out == nullptr)
            throw std::runtime_error("the working copy could not be written");
        std::fputs(empty_project, out);
        std::fclose(out);
    }
    backend.start();
    const auto failed = [&backend](const std::string &why) {
        return tovo_bench::measurement_failed(tovo_bench::with_backend_end(backend, why));
    };
    if (!backend.wait_until_ready() || !tovo_test::wait_for_web_port() ||
        !tovo_test::wait_for_working_copy())
        return failed("the backend did not come up");
    const pid_t pid = backend.pid();
    const double fixed = median(threads_over(pid, kSettle));
    const double expected = fixed + static_cast<double>(orv::monitoring_lane_threads +
                                                        orv::retry_lane_threads + kRebuildWorkers);
    std::printf("backend with no interface and no frame: %.0f threads; with the monitoring "
                "lane's %zu, the retry lane's %zu and a rebuild's %zu: %.0f\n",
                fixed, orv::monitoring_lane_threads, orv::retry_lane_threads, kRebuildWorkers,
                expected);

    const std::string project = tovo_test::large_mirel_project(frames, 0x100, "");
    std::atomic<bool> importing{true};
    std::atomic<long> most{0};
    std::thread sampler([&] {
        while (importing) {
            most = std::max(most.load(), tovo_test::status_field(pid, "Threads"));
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto running = [&backend] { return backend.running(); };
    double after_first = 0;
    std::string outcome;
    int imported = 0;
    for (; imported < kImports; ++imported) {
        outcome = tovo_test::import_project(project, 300s, running);
        if (outcome != "done")
            break;
        if (imported == 0) {
            std::this_thread::sleep_for(kSettle);
            after_first = resident_mib(pid);
        }
    }
    std::this_thread::sleep_for(kSettle);
    importing = false;
    sampler.join();
    if (imported < kImports)
        return failed("import " + std::to_string(imported + 1) + " ended " + outcome);
    const double after_last = resident_mib(pid);
    const std::vector<long> watched = threads_over(pid, kWatch);
    if (!backend.running())
        return failed("the backend ended while it was watched");

    tovo_bench::verdicts verdicts;
    std::printf("%d frames (%.1f MB) imported %d times: resident %.1f MiB after the first, "
                "%.1f MiB after the last: %s\n",
                frames, static_cast<double>(project.size()) / 1e6, kImports, after_first,
                after_last, verdicts.judge(memory_target, after_last / after_first, 2).c_str());
    std::printf("threads: at most %ld while importing; over %lld s after the last import "
                "median %.0f, most %ld\n",
                most.load(), static_cast<long long>(kWatch.count()), median(watched),
                *std::max_element(watched.begin(), watched.end()));
    const long highest = std::max(most.load(), *std::max_element(watched.begin(), watched.end()));
    std::printf("  ratio threads / (fixed + lanes + rebuild): most %s, median after the imports "
                "%.2f\n",
                verdicts.judge(threads_target, static_cast<double>(highest) / expected, 2).c_str(),
                median(watched) / expected);
    return verdicts.finish();
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: no_interface_bench BACKEND_FOLDER (e.g. build/dist) "
                             "[frames]\n");
        return 2;
    }
    tovo_bench::require_isolation();
    if (argc > 2 && (frames = std::atoi(argv[2])) < 1) {
        std::fprintf(stderr, "frames: a whole number from 1\n");
        return 2;
    }
    setenv("TOVO_DIST_DIR", argv[1], 1);
    return tovo_bench::run_guarded(run);
}
