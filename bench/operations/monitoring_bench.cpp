// Cost of monitoring, measured side by side in one run: quiet monitor passes
// over 100 amplifiers behind one simulated Tesira server, against the bare
// device exchanges such a pass makes (monitor read, power, mute, live
// parameters) without the row work around them. A pass runs once a second,
// so its CPU time per second is its share of one core.
// Run it inside a private network namespace:
//   build/tests/isolated_run build/bench/operations/monitoring_bench
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backend/service/api.h"
#include "bench/operations/monitor_pass_support.h"
#include "bench/support/isolation.h"
#include "bench/support/log_check.h"
#include "bench/support/target.h"
#include "devices/tesira_device.h"
#include "operations/monitoring.h"
#include "tests/devices/simulated_tesira_server.h"
#include "tests/driver/driver_test_support.h"

namespace {

constexpr int kAmplifiers = 100;
constexpr int kPasses = 7;

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

using tovo_bench::bench_frame;

// The device exchanges of a quiet pass, bare; a Tesira pass also asks
// whether the server wants a login and reads the power once more. Answers 1
// at the first amplifier whose calls failed (a server that has gone would
// cost every later amplifier its waits too), else 0.
int bare_pass(const std::vector<bench_frame> &frames) {
    for (const bench_frame &frame : frames) {
        orv::amp::device &device = *frame.device;
        if (tovo_bench::bare_exchanges(device))
            return 1;
        std::string banner;
        device.login_required(banner);
        int power = 0;
        if (device.get_power_status(power) != 0)
            return 1;
    }
    return 0;
}

// A failed frame or call spends a timeout's CPU, not a quiet pass's: the
// measurement ends at the first.
int failed(int failures, int bare_failures) {
    return tovo_bench::measurement_failed(std::to_string(failures) + " monitor passes and " +
                                          std::to_string(bare_failures) + " bare passes failed");
}

int run() {
    tovo_test::CapturedLog log; // the passes log as they do in the backend
    tovo_bench::require_log_written();
    tovo_test::SimulatedTesiraServer server;
    orv::api service;
    for (const char *table : {"requests", "frames", "channels"})
        service.add_generic_model(table);

    std::vector<bench_frame> frames;
    for (int n = 1; n <= kAmplifiers; ++n) {
        const std::string tag = "Amp" + std::to_string(n);
        if (n > 1)
            server.add_amplifier(tag);
        std::string channels;
        for (int c = 0; c < 4; ++c) {
            orv::model channel(n * 10 + c);
            channel.set("device_id", tag);
            service.get_generic_model("channels").insert(channel);
            channels += (c ? " " : "") + std::to_string(channel.id);
        }
        orv::model frame(n);
        frame.set("device_id", tag);
        frame.set("channels", channels);
        service.get_generic_model("frames").insert(frame);

        orv::model request;
        request.set("method", "get_monitor");
        request.set("frame_id", std::to_string(n));
        request.set("device_id", tag);
        request.set("channels", channels);
        frames.push_back(
            {request, std::make_shared<orv::amp::tesira_device>(server.address(), tag)});
    }

    // One amplifier first, so that a server that does not answer ends the
    // run after one amplifier's timeouts. The first pass fills the rows;
    // later passes of the unchanged amplifiers are quiet.
    int failures = 0;
    int bare_failures = 0;
    tovo_bench::monitor_pass(service, {frames.front()}, failures);
    if (failures)
        return failed(failures, 0);
    tovo_bench::monitor_pass(service, frames, failures);
    if (!failures)
        tovo_bench::monitor_pass(service, frames, failures);
    if (failures)
        return failed(failures, 0);
    bare_failures += bare_pass(frames);
    if (failures || bare_failures)
        return failed(failures, bare_failures);

    std::vector<double> passes;
    std::vector<double> bare;
    std::size_t queued = 0;
    for (int i = 0; i < kPasses; ++i) {
        double start = thread_cpu_ms();
        queued += tovo_bench::monitor_pass(service, frames, failures);
        passes.push_back(thread_cpu_ms() - start);
        if (failures)
            return failed(failures, 0);
        start = thread_cpu_ms();
        bare_failures += bare_pass(frames);
        bare.push_back(thread_cpu_ms() - start);
        if (failures || bare_failures)
            return failed(failures, bare_failures);
    }
    const double pass_ms = median(passes);
    const double bare_ms = median(bare);
    std::printf("quiet monitor pass over %d amplifiers (CPU time of the passing thread, "
                "median of %d):\n",
                kAmplifiers, kPasses);
    std::printf("  bare device exchanges of a pass  %8.2f ms\n", bare_ms);
    std::printf("  fetch_monitor_data for each      %8.2f ms   ratio %.2f\n", pass_ms,
                pass_ms / bare_ms);
    std::printf("  rows queued by the quiet passes  %8zu\n", queued);
    tovo_bench::require_log_written();
    tovo_bench::verdicts verdicts;
    const double share = pass_ms / 1000.0 * 100.0;
    std::printf("  share of one core at one pass a second: %s\n",
                verdicts.judge({tovo_bench::bound::below, 5, "%"}, share, 2).c_str());
    return verdicts.finish();
}

} // namespace

int main() {
    tovo_bench::require_isolation();
    return tovo_bench::run_guarded(run);
}
