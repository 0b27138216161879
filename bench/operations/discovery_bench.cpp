// Discovery of 200 Mirel amplifiers (or as many as the second argument says)
// through the real backend, and the device registry rebuilt for as many bound
// frames, side by side in one run.
//
// 1. The page's way: the interface posted to /api/mirel_discovery_settings,
//    a refresh job registered and started, and GET /frames and /channels
//    polled until 200 discovery frames with 800 channels are there. The
//    discovery itself listens for a fixed 2100 ms.
// 2. The registry rebuilt in the process for 200 frames bound to those
//    amplifiers (generate_devices with the real Mirel device class, each
//    device reading its model and firmware version), against the bare work
//    inside it: the same 200 devices made and asked for their version, side
//    by side on as many threads, with no registry around them.
//
// Run it inside a private network namespace, with the backend folder:
//   build/tests/isolated_run build/bench/operations/discovery_bench build/dist [amplifiers]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/service/api.h"
#include "bench/support/backend_end.h"
#include "bench/support/isolation.h"
#include "bench/support/json_text.h"
#include "bench/support/log_check.h"
#include "bench/support/target.h"
#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "driver/driver_utils.h"
#include "operations/device_registry.h"
#include "tests/driver/driver_test_support.h"
#include "tests/driver/simulated_amplifier.h"
#include "tests/support/backend_process.h"
#include "tests/web/web_client.h"

namespace {

using clock_type = std::chrono::steady_clock;
using tovo_test::request;

// The number of amplifiers: 200 unless the command line names another.
int amplifier_count = 200;
constexpr int kRounds = 11;
constexpr double kDiscoveryWindowMs = 2100.0;
// The rebuild's target holds for the default count only.
constexpr int kTargetAmplifiers = 200;
constexpr double kRebuildTargetMs = 50.0;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::uint32_t word0_of(int n) {
    return 0x10000000u + static_cast<std::uint32_t>(n);
}

std::size_t count_rows(const std::string &table, const std::string &needle) {
    const auto reply = request("GET", "/" + table);
    return reply.status == 200 ? tovo_bench::count_members(reply.body, needle) : 0;
}

// A request through the backend's routes that must be answered 200; its
// reply, or std::runtime_error saying what it was answered.
tovo_test::http_reply must_answer(const std::string &method, const std::string &target,
                                  const std::string &body = {}) {
    const auto reply = request(method, target, body);
    if (reply.status != 200)
        throw std::runtime_error(method + " " + target + " was answered " +
                                 std::to_string(reply.status) + " " + reply.body);
    return reply;
}

// The refresh job through the routes, from its start to 200 frames and 800
// channels listed. Throws std::runtime_error saying what failed; a backend
// that has ended ends the wait at once.
double discovery_job(tovo_test::backend_process &backend) {
    if (!backend.wait_until_ready() || !tovo_test::wait_for_web_port())
        throw std::runtime_error(
            "the backend did not come up" +
            (backend.running() ? std::string() : "; it ended: " + backend.stdout_text()));
    if (!tovo_test::wait_for_working_copy())
        throw std::runtime_error("the backend did not load its working copy");
    must_answer("POST", "/api/mirel_discovery_settings",
                std::string("{\"selected_ip\":\"") + tovo_test::host_side_address + "\"}");
    const std::string id =
        tovo_bench::member_text(must_answer("POST", "/api/job/register/", "{}").body, "id");

    const auto start = clock_type::now();
    must_answer("POST", "/api/job/start/", "{\"id\":\"" + id + "\",\"method\":\"refresh\"}");
    const auto deadline = start + std::chrono::seconds(60);
    const auto frames = static_cast<std::size_t>(amplifier_count);
    std::size_t listed_frames = 0, listed_channels = 0;
    while (clock_type::now() < deadline && backend.running()) {
        listed_frames = count_rows("frames", "\"__origin__\":\"discovery\"");
        listed_channels = count_rows("channels", "\"frame_type\":\"mirel\"");
        if (listed_frames == frames && listed_channels == 4 * frames)
            return ms_since(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("the backend listed " + std::to_string(listed_frames) + " of " +
                             std::to_string(frames) + " discovery frames and " +
                             std::to_string(listed_channels) + " of " + std::to_string(4 * frames) +
                             " channels within " +
                             std::to_string(static_cast<int>(ms_since(start) / 1000)) + " s");
}

double discovery_through_rest() {
    tovo_test::backend_process backend;
    backend.start();
    try {
        return discovery_job(backend);
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(tovo_bench::with_backend_end(backend, e.what()));
    }
}

// In the process: a service whose frames are bound to the 200 amplifiers.
void bind_frames(orv::api &service) {
    for (const char *table : {"settings", "requests", "frames", "channels", "project_dirty"})
        service.add_generic_model(table);
    orv::model settings(1);
    settings.set("selected_interface", tovo_test::host_side_address);
    service.get_generic_model("settings").insert(settings);
    for (int n = 0; n < amplifier_count; ++n) {
        orv::model frame(n + 1);
        frame.set("device_id", FormatDeviceId(word0_of(n), 1));
        frame.set("frame_type", "mirel");
        frame.set("module_class", "5");
        frame.set("__origin__", "discovery");
        service.get_generic_model("frames").insert(frame);
    }
}

// A version of 0 means the amplifier did not answer: the round timed its
// retries, not its work.
std::runtime_error versions_unread(int unread, const char *where) {
    return std::runtime_error(std::to_string(unread) + " of " + std::to_string(amplifier_count) +
                              " devices read no version in " + where);
}

double registry_rebuild(orv::api &service) {
    const auto start = clock_type::now();
    orv::generate_devices(service, false);
    const double ms = ms_since(start);
    int unread = 0;
    for (int n = 0; n < amplifier_count; ++n) {
        std::shared_ptr<orv::amp::device> device;
        unread += orv::find_device(service, FormatDeviceId(word0_of(n), 1), device) != 0 ||
                  device->dico_version_value.load() == 0.0f;
    }
    if (unread)
        throw versions_unread(unread, "the rebuilt registry");
    return ms;
}

// The bare work of one rebuild: 200 devices made and asked for their
// version on up to 16 threads, as the rebuild makes them.
double bare_device_round() {
    const auto start = clock_type::now();
    std::vector<std::shared_ptr<orv::amp::mirel_device>> devices(amplifier_count);
    std::atomic<int> next{0};
    std::atomic<int> unread{0};
    auto worker = [&] {
        for (int i = next++; i < amplifier_count; i = next++) {
            auto &device = devices[static_cast<std::size_t>(i)];
            device = std::make_shared<orv::amp::mirel_device>(MirelDeviceId{word0_of(i), 1, 5});
            unread += device->dico_version() == 0.0f;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < 16; ++t)
        threads.emplace_back(worker);
    worker();
    for (std::thread &thread : threads)
        thread.join();
    devices.clear();
    const double ms = ms_since(start);
    if (unread)
        throw versions_unread(unread, "a bare round");
    return ms;
}

// Requests the amplifiers received more than once: an answer that came
// later than the transport waits for (a busy machine), so the request
// went out again.
std::size_t repeated_requests(const tovo_test::SimulatedAmplifierPeer &peer) {
    std::set<std::pair<std::uint16_t, std::uint32_t>> seen;
    std::size_t repeated = 0;
    for (const tovo_test::ReceivedDatagram &datagram : peer.received_of_type(701))
        repeated += !seen.insert({datagram.sender_port, datagram.sequence()}).second;
    return repeated;
}

int run() {
    tovo_test::SimulatedAmplifierPeer peer;
    peer.set_recording(false);
    for (int n = 0; n < amplifier_count; ++n)
        peer.add(tovo_test::typical_amplifier(word0_of(n), 1));

    const double discovery_ms = discovery_through_rest();

    tovo_test::CapturedLog log; // the rebuilds log as they do in the backend
    tovo_bench::require_log_written();
    orv::amp::set_network_interface(tovo_test::host_side_address);
    orv::api service;
    bind_frames(service);
    // One round of each first: the first devices and threads of the process.
    registry_rebuild(service);
    bare_device_round();
    // Side by side, round after round, so that both meet the same load.
    std::vector<double> rebuilds, bare_rounds;
    std::size_t rebuild_repeats = 0, bare_repeats = 0;
    peer.set_recording(true);
    for (int round = 0; round < kRounds; ++round) {
        peer.clear_received();
        rebuilds.push_back(registry_rebuild(service));
        rebuild_repeats += repeated_requests(peer);
        peer.clear_received();
        bare_rounds.push_back(bare_device_round());
        bare_repeats += repeated_requests(peer);
    }
    peer.set_recording(false);
    std::shared_ptr<orv::amp::device> probe;
    const bool rebuilt =
        orv::find_device(service, FormatDeviceId(word0_of(amplifier_count - 1), 1), probe) == 0;
    const double rebuild_ms = median(rebuilds);
    const double bare_ms = median(bare_rounds);
    const double rebuild_best = *std::min_element(rebuilds.begin(), rebuilds.end());
    const double bare_best = *std::min_element(bare_rounds.begin(), bare_rounds.end());

    std::printf("discovery of %d amplifiers through REST: %.0f ms to %d frames and %d channels "
                "(discovery window %.0f ms)\n",
                amplifier_count, discovery_ms, amplifier_count, 4 * amplifier_count,
                kDiscoveryWindowMs);
    tovo_bench::require_log_written();
    tovo_bench::verdicts verdicts;
    char rebuild_figure[32];
    std::snprintf(rebuild_figure, sizeof rebuild_figure, "%.1f ms", rebuild_ms);
    std::printf(
        "registry rebuild for %d bound frames: median %s, best %.1f ms of %d rounds; "
        "requests sent again: %zu\n",
        amplifier_count,
        amplifier_count == kTargetAmplifiers
            ? verdicts.judge({tovo_bench::bound::below, kRebuildTargetMs, " ms"}, rebuild_ms, 1)
                  .c_str()
            : rebuild_figure,
        rebuild_best, kRounds, rebuild_repeats);
    std::printf("bare: %d devices made and versioned side by side: median %.1f ms, best %.1f ms; "
                "requests sent again: %zu\n",
                amplifier_count, bare_ms, bare_best, bare_repeats);
    std::printf("ratios (median): rebuild / discovery window %.3f, rebuild / discovery through "
                "REST %.3f, rebuild / bare %.2f (best: %.2f)\n",
                rebuild_ms / kDiscoveryWindowMs, rebuild_ms / discovery_ms, rebuild_ms / bare_ms,
                rebuild_best / bare_best);
    if (!rebuilt)
        return tovo_bench::measurement_failed("the rebuilt registry lacks the last amplifier");
    return amplifier_count == kTargetAmplifiers ? verdicts.finish() : 0;
}

} // namespace

int main(int argc, char **argv) {
    tovo_bench::require_isolation();
    if (argc < 2 || (argc > 2 && std::atoi(argv[2]) < 1)) {
        std::fprintf(stderr,
                     "usage: discovery_bench BACKEND_FOLDER (e.g. build/dist) [amplifiers]\n");
        return 2;
    }
    if (argc > 2)
        amplifier_count = std::atoi(argv[2]);
    setenv("TOVO_DIST_DIR", argv[1], 1);
    return tovo_bench::run_guarded(run);
}
