// The backend's threads while it monitors a large site of live Mirel
// amplifiers (820 and 1,500 unless the command line names other counts),
// side by side in one run against the same backend with a project of no
// amplifier: its fixed threads (web server, processing, transactor, ...),
// to which monitoring should add no more than its lane's 256 threads once
// the first rounds are over. Each count is watched for 30 s after a 12 s
// settling time (a thread the lane grew for the first round's devices ends
// after 10 s without work).
//
// The amplifiers answer from this process on four threads, so that they
// keep up with the backend; the CPU both use is printed beside the threads:
// a machine whose cores they fill makes live passes wait past the lane's
// 250 ms doubt for the CPU, and the lane then grows as it does for silent
// amplifiers.
//
// Run it inside a private network namespace, with the backend folder:
//   build/tests/isolated_run build/bench/operations/site_threads_bench build/dist [counts...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/service/monitoring_pace.h"
#include "bench/support/backend_end.h"
#include "bench/support/isolation.h"
#include "bench/support/json_text.h"
#include "bench/support/process_cpu.h"
#include "bench/support/target.h"
#include "tests/driver/simulated_amplifier.h"
#include "tests/operations/bound_project.h"
#include "tests/support/backend_process.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process_status.h"
#include "tests/web/web_client.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kVendor = 0x2a;
constexpr std::uint32_t kFirst = 0x100;
constexpr int kPeerThreads = 4;
constexpr auto kSettle = 12s;
constexpr auto kWatch = 30s;
// Near the fixed threads plus the lane's capacity: the lane's watcher, a
// requeue or a page's sender may come and go beside them.
constexpr double kTargetRatio = 1.1;

std::vector<int> counts = {820, 1500};

// A working copy of `count` frames bound to the amplifiers kFirst on.
std::string project_of(int count) {
    std::vector<std::vector<std::pair<std::string, std::string>>> frames;
    for (int n = 0; n < count; ++n) {
        char device[32];
        std::snprintf(device, sizeof device, "%08x:%08x", kVendor,
                      kFirst + static_cast<std::uint32_t>(n));
        frames.push_back({{"frame_type", "mirel"}, {"device_id", device}, {"module_class", "5"}});
    }
    return tovo_test::project_of_frames(frames);
}

// Frames the page would list online.
std::size_t online_frames() {
    const auto reply = tovo_test::request("GET", "/frames");
    return reply.status == 200
               ? tovo_bench::count_members(reply.body, "\"mon_network_status\":\"online\"")
               : 0;
}

int threads_of(pid_t pid) {
    return static_cast<int>(tovo_test::status_field(pid, "Threads"));
}

struct watched_site {
    int count = 0;
    double online_s = 0;
    std::vector<int> threads; // a sample a second
    double backend_cores = 0;
    double peer_cores = 0;
    std::size_t online_at_end = 0;
};

// Starts the backend with `project`, waits until `count` frames are online,
// lets it settle and samples its threads once a second.
watched_site watch_backend(const std::string &project, int count) {
    tovo_test::backend_process backend;
    {
        std::ofstream out(backend.folder() + "/configuration_tovo.xml");
        out << project;
    }
    const auto began = clock_type::now();
    backend.start();
    const auto fail = [&](const std::string &why) {
        throw std::runtime_error(tovo_bench::with_backend_end(backend, why));
    };
    if (!backend.wait_until_ready() || !tovo_test::wait_for_web_port() ||
        !tovo_test::wait_for_working_copy())
        fail("the backend did not come up with its project");
    watched_site site;
    site.count = count;
    const auto deadline = began + 150s;
    std::size_t online = 0;
    while ((online = online_frames()) < static_cast<std::size_t>(count)) {
        if (clock_type::now() > deadline || !backend.running())
            fail(std::to_string(online) + " of " + std::to_string(count) + " frames online");
        std::this_thread::sleep_for(500ms);
    }
    site.online_s = std::chrono::duration<double>(clock_type::now() - began).count();
    std::this_thread::sleep_for(kSettle);
    const double backend_before = tovo_bench::process_cpu_ms(backend.pid());
    const double own_before = tovo_bench::process_cpu_ms();
    const auto watch_end = clock_type::now() + kWatch;
    for (auto next = clock_type::now(); next < watch_end; next += 1s) {
        std::this_thread::sleep_until(next);
        site.threads.push_back(threads_of(backend.pid()));
    }
    const double watched_ms = std::chrono::duration<double, std::milli>(kWatch).count();
    site.backend_cores = (tovo_bench::process_cpu_ms(backend.pid()) - backend_before) / watched_ms;
    site.peer_cores = (tovo_bench::process_cpu_ms() - own_before) / watched_ms;
    site.online_at_end = online_frames();
    if (!backend.running())
        fail("the backend ended while it was watched");
    return site;
}

double median(std::vector<int> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int run() {
    tovo_test::SimulatedAmplifierPeer peer(kPeerThreads);
    peer.set_recording(false);
    const int most = *std::max_element(counts.begin(), counts.end());
    for (int n = 0; n < most; ++n)
        peer.add(tovo_test::typical_amplifier(kVendor, kFirst + static_cast<std::uint32_t>(n)));

    // The same backend without amplifiers: its fixed threads.
    const watched_site bare = watch_backend(project_of(0), 0);
    const double fixed = median(bare.threads);
    const double expected = fixed + static_cast<double>(orv::monitoring_lane_threads);
    std::printf("backend with no amplifier: %.0f threads (median of %zu samples); with the "
                "monitoring lane's %zu: %.0f\n",
                fixed, bare.threads.size(), orv::monitoring_lane_threads, expected);

    tovo_bench::verdicts verdicts;
    for (const int count : counts) {
        const watched_site site = watch_backend(project_of(count), count);
        const double middle = median(site.threads);
        const int highest = *std::max_element(site.threads.begin(), site.threads.end());
        const int lowest = *std::min_element(site.threads.begin(), site.threads.end());
        std::printf("%d live amplifiers: all online %.1f s after the start; threads over %lld s "
                    "from %lld s later: median %.0f, %d-%d; CPU: backend %.2f cores, "
                    "amplifiers %.2f cores (of %u); %zu online at the end\n",
                    count, site.online_s, static_cast<long long>(kWatch.count()),
                    static_cast<long long>(kSettle.count()), middle, lowest, highest,
                    site.backend_cores, site.peer_cores, std::thread::hardware_concurrency(),
                    site.online_at_end);
        std::printf("  ratio threads / (fixed + lane): median %s, most %.2f\n",
                    verdicts.judge({tovo_bench::bound::at_most, kTargetRatio}, middle / expected, 2)
                        .c_str(),
                    highest / expected);
        if (site.online_at_end != static_cast<std::size_t>(count))
            return tovo_bench::measurement_failed("amplifiers fell offline while watched");
    }
    return verdicts.finish();
}

} // namespace

int main(int argc, char **argv) {
    tovo_bench::require_isolation();
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: site_threads_bench BACKEND_FOLDER (e.g. build/dist) [counts...]\n");
        return 2;
    }
    if (argc > 2) {
        counts.clear();
        for (int n = 2; n < argc; ++n)
            counts.push_back(std::atoi(argv[n]));
        if (std::any_of(counts.begin(), counts.end(), [](int c) { return c < 1; })) {
            std::fprintf(stderr, "counts of amplifiers are whole numbers from 1\n");
            return 2;
        }
    }
    setenv("TOVO_DIST_DIR", argv[1], 1);
    return tovo_bench::run_guarded(run);
}
