// Cost of monitoring Mirel amplifiers, measured side by side in one run:
// quiet monitor passes (fetch_monitor_data) over 100 bound amplifiers that
// answer at once, against the bare device exchanges such a pass makes
// (monitor read, power, mute, live parameters) without the row work around
// them. The amplifiers live in a child process, so this process's CPU time
// is the backend's alone; a pass runs once a second, so its CPU time per
// second is its share of one core.
// Run it inside a private network namespace:
//   build/tests/isolated_run build/bench/operations/mirel_monitoring_bench
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/operations/mirel_bench_support.h"
#include "bench/operations/monitor_pass_support.h"
#include "bench/support/log_check.h"
#include "bench/support/target.h"
#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "driver/eth_port.h"
#include "driver/ethport_message.h"
#include "operations/monitoring.h"
#include "tests/driver/driver_test_support.h"

namespace {

// Unless the command line names others.
int amplifier_count = 100;
int pass_count = 10;

using tovo_bench::bench_frame;
using tovo_bench::monitor_pass;

// The device exchanges of a quiet pass, bare; answers 1 at the first
// amplifier whose calls failed (the rest are not asked), else 0.
int bare_pass(const std::vector<bench_frame> &frames) {
    for (const bench_frame &frame : frames)
        if (tovo_bench::bare_exchanges(*frame.device))
            return 1;
    return 0;
}

// How many exchanges one quiet pass of one amplifier makes, from the lines
// the driver logs for each (an HBX command, or the monitor packet); the
// pass's failure is counted into `failures`.
int exchanges_per_pass(const tovo_test::CapturedLog &log, orv::api &service,
                       const bench_frame &frame, int &failures) {
    const std::size_t before = log.text().size();
    monitor_pass(service, {frame}, failures);
    const std::string lines = log.text().substr(before);
    int count = 0;
    for (const char *mark : {"] transceive_hbx_raw: ", "] get_monitor_params..."})
        for (std::size_t at = lines.find(mark); at != std::string::npos;
             at = lines.find(mark, at + 1))
            ++count;
    return count;
}

// The transport alone: as many exchanges, each on a fresh port as the device
// makes them, with no log line and no reply handling; answers 1 at the first
// that got no reply (the rest are not made), else 0.
int transport_pass(int amplifiers, int exchanges) {
    for (int n = 1; n <= amplifiers; ++n) {
        for (int i = 0; i < exchanges; ++i) {
            R36SPI::CCorvanEthPort port{tovo_test::host_side_address};
            port.Connect(tovo_bench::amplifier_id(n));
            std::uint8_t message[R36SPI::kHbxMessageSize] = {};
            port.FillHeader(message, R36SPI::kHbxMessageSize, R36SPI::kTypeHbx);
            std::memcpy(message + R36SPI::kPayloadOffset, "Dev.Power?", 10);
            std::uint8_t reply[R36SPI::CCorvanEthPort::kHbxReplyTextCapacity + 1] = {};
            if (port.SendAndWait(message, sizeof message, reply, sizeof reply,
                                 R36SPI::CCorvanEthPort::kAttemptTimeoutMs) != 0)
                return 1;
        }
    }
    return 0;
}

// A failed frame or exchange spends a timeout's CPU, not a quiet pass's:
// the measurement ends at the first, and says whether the amplifiers' process
// has gone.
int failed(tovo_bench::peer_process &peer, const std::string &what) {
    const std::string ended = peer.ended();
    return tovo_bench::measurement_failed((ended.empty() ? std::string() : ended + "; ") + what +
                                          " failed");
}

int run() {
    std::vector<tovo_test::SimulatedAmplifier> amplifiers;
    for (int n = 1; n <= amplifier_count; ++n) {
        const MirelDeviceId id = tovo_bench::amplifier_id(n);
        amplifiers.push_back(tovo_test::typical_amplifier(id.word0, id.word1));
    }
    // Forked first, while this process has a single thread.
    tovo_bench::peer_process peer(amplifiers, nullptr);

    tovo_test::CapturedLog log; // the passes log as they do in the backend
    tovo_bench::require_log_written();
    orv::amp::set_network_interface(tovo_test::host_side_address);
    // One exchange first, so that amplifiers that do not answer end the run
    // after its timeouts alone, before every device waits out its own.
    if (transport_pass(1, 1))
        return failed(peer, "the first transport exchange");
    orv::api service;
    for (const char *table : {"requests", "frames", "channels"})
        service.add_generic_model(table);

    std::vector<bench_frame> frames;
    for (int n = 1; n <= amplifier_count; ++n) {
        tovo_bench::insert_bound_frame(service, n);
        frames.push_back({tovo_bench::frame_request("get_monitor", n),
                          std::make_shared<orv::amp::mirel_device>(tovo_bench::amplifier_id(n))});
    }

    // One amplifier first: its first pass fills its rows, the second is
    // quiet and counted; later passes of the unchanged amplifiers are quiet.
    int failures = 0;
    monitor_pass(service, {frames.front()}, failures);
    if (failures)
        return failed(peer, "the first monitor pass");
    const int exchanges = exchanges_per_pass(log, service, frames.front(), failures);
    if (failures)
        return failed(peer, "the first quiet monitor pass");
    monitor_pass(service, frames, failures);
    if (!failures)
        monitor_pass(service, frames, failures);
    if (failures)
        return failed(peer, "a monitor pass of the warm-up");
    if (bare_pass(frames))
        return failed(peer, "a bare call of the warm-up");

    std::vector<double> passes_cpu;
    std::vector<double> bare_cpu;
    std::vector<double> transport_cpu;
    std::vector<double> passes_wall;
    std::size_t queued = 0;
    std::printf("measuring %d passes over %d amplifiers...\n", pass_count, amplifier_count);
    std::fflush(stdout);
    for (int i = 0; i < pass_count; ++i) {
        // Checked before each pass as well: a peer that is gone between two
        // passes would otherwise cost the next pass's timeouts first.
        if (const std::string ended = peer.ended(); !ended.empty())
            return tovo_bench::measurement_failed(ended);
        double cpu = tovo_bench::process_cpu_ms();
        const double wall = tovo_bench::monotonic_ms();
        queued += monitor_pass(service, frames, failures);
        passes_wall.push_back(tovo_bench::monotonic_ms() - wall);
        passes_cpu.push_back(tovo_bench::process_cpu_ms() - cpu);
        if (failures)
            return failed(peer, "monitor pass " + std::to_string(i + 1));
        cpu = tovo_bench::process_cpu_ms();
        const int bare_failed = bare_pass(frames);
        bare_cpu.push_back(tovo_bench::process_cpu_ms() - cpu);
        if (bare_failed)
            return failed(peer, "a bare call of pass " + std::to_string(i + 1));
        cpu = tovo_bench::process_cpu_ms();
        const int transport_failed = transport_pass(amplifier_count, exchanges);
        transport_cpu.push_back(tovo_bench::process_cpu_ms() - cpu);
        if (transport_failed)
            return failed(peer, "a transport exchange of pass " + std::to_string(i + 1));
    }
    const double transport_ms = tovo_bench::median(transport_cpu);
    const double pass_ms = tovo_bench::median(passes_cpu);
    const double bare_ms = tovo_bench::median(bare_cpu);
    double total_ms = 0;
    for (const double ms : passes_cpu)
        total_ms += ms;
    std::printf("quiet monitor pass over %d Mirel amplifiers (CPU time of this process, "
                "amplifiers in another; median of %d passes):\n",
                amplifier_count, pass_count);
    std::printf("  exchanges of one amplifier's pass %7d\n", exchanges);
    std::printf("  as many bare transport exchanges %8.2f ms CPU   (%.2f%% of one core; no log "
                "lines)\n",
                transport_ms, transport_ms / 10.0);
    std::printf("  bare device exchanges of a pass  %8.2f ms CPU\n", bare_ms);
    std::printf("  fetch_monitor_data for each      %8.2f ms CPU   ratio %.2f   (%.1f ms wall)\n",
                pass_ms, pass_ms / bare_ms, tovo_bench::median(passes_wall));
    std::printf("  rows queued by the quiet passes  %8zu\n", queued);
    tovo_bench::require_log_written();
    tovo_bench::verdicts verdicts;
    const double share = pass_ms / 1000.0 * 100.0;
    std::printf("  share of one core at one pass a second, median: %s; mean of %d: %.2f%%\n",
                verdicts.judge({tovo_bench::bound::below, 5, "%"}, share, 2).c_str(), pass_count,
                total_ms / pass_count / 1000.0 * 100.0);
    return verdicts.finish();
}

} // namespace

int main(int argc, char **argv) {
    tovo_bench::require_isolation();
    if (argc > 3 || (argc > 1 && std::atoi(argv[1]) < 1) || (argc > 2 && std::atoi(argv[2]) < 1)) {
        std::fprintf(stderr, "usage: mirel_monitoring_bench [amplifiers, default 100] [passes, "
                             "default 10]\n");
        return 2;
    }
    if (argc > 1)
        amplifier_count = std::atoi(argv[1]);
    if (argc > 2)
        pass_count = std::atoi(argv[2]);
    return tovo_bench::run_guarded(run);
}
