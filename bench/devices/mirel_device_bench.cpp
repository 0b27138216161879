// Speed of the Mirel device against the driver beneath it, side by side in
// one run, with a simulated amplifier that answers at once:
//  - a single-parameter read against the driver's bare exchange of the same
//    command (a fresh port per exchange, as every device exchange makes);
//  - a cached read against an uncached one;
//  - a monitor read (the R36 monitor packet plus the flags read) against one
//    bare exchange.
// Run it inside a private network namespace:
//   build/tests/isolated_run build/bench/devices/mirel_device_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/isolation.h"
#include "bench/support/log_check.h"
#include "bench/support/target.h"
#include "catalogue/mirel_param_table.h"
#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "driver/eth_port.h"
#include "driver/status_codes.h"
#include "tests/driver/driver_test_support.h"
#include "tests/driver/simulated_amplifier.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPerBatch = 500;
constexpr int kCachedPerBatch = 50000;
constexpr int kBatches = 7;
constexpr MirelDeviceId kAmplifier{0x1234, 0xABCDEF01, 5};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Calls that failed: their time is a timeout's, not an exchange's, so a run
// with any of them measured something else and fails.
int failed_calls = 0;

// Microseconds per call; failures are counted and reported.
double time_us(int rounds, const std::function<bool()> &call) {
    int failures = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        failures += !call();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (failures)
        std::printf("  (%d of %d calls failed)\n", failures, rounds);
    failed_calls += failures;
    return us / rounds;
}

orv::amp::param_descriptor gain_of_channel_2() {
    for (const auto &row : orv::amp::mirel_param_rows())
        if (row.descriptor.key == "gain" && row.descriptor.channel == 1)
            return row.descriptor;
    return {};
}

int run() {
    tovo_test::CapturedLog log; // every exchange logs, as in the backend
    tovo_bench::require_log_written();
    tovo_test::SimulatedAmplifierPeer peer;
    peer.add(tovo_test::typical_amplifier(kAmplifier.word0, kAmplifier.word1));
    peer.set_recording(false);
    orv::amp::set_network_interface(tovo_test::host_side_address);

    orv::amp::mirel_device device{kAmplifier};
    orv::amp::mirel_device cached{kAmplifier};
    cached.enable_caching();
    const orv::amp::param_descriptor row = gain_of_channel_2();
    const std::string query = "Mod.Out.AmpGain?#2"; // the row's own query text

    auto bare_exchange = [&] {
        R36SPI::CCorvanEthPort port{tovo_test::host_side_address};
        port.Connect(kAmplifier);
        std::string reply;
        return port.TransceiveHbx(query, reply) == R36SPI::kStatusOk;
    };
    auto single_read = [&] {
        orv::amp::param_value value;
        return device.get_single_param(row, value) == 0;
    };
    auto cached_read = [&] {
        orv::amp::param_value value;
        return cached.get_single_param(row, value) == 0;
    };
    auto monitor_read = [&] {
        std::vector<int> status;
        return device.get_monitor_params(status) == 0;
    };

    // Batches alternate between the ways so that load from elsewhere on the
    // machine falls on all of them alike; the medians are compared. The
    // measurement ends at the first batch with a failed call. One exchange
    // first: an amplifier that does not answer ends the run after its
    // timeouts alone.
    const auto failed = [] {
        return tovo_bench::measurement_failed(std::to_string(failed_calls) + " calls failed");
    };
    time_us(1, bare_exchange);
    if (failed_calls)
        return failed();
    std::vector<double> bare, single, from_cache, monitor;
    time_us(kPerBatch, bare_exchange); // warm-up
    time_us(1, cached_read);
    for (int batch = 0; batch < kBatches && !failed_calls; ++batch) {
        bare.push_back(time_us(kPerBatch, bare_exchange));
        single.push_back(time_us(kPerBatch, single_read));
        from_cache.push_back(time_us(kCachedPerBatch, cached_read));
        monitor.push_back(time_us(kPerBatch, monitor_read));
    }
    if (failed_calls)
        return failed();
    const double b = median(bare), s = median(single), c = median(from_cache), m = median(monitor);
    tovo_bench::require_log_written();
    tovo_bench::verdicts verdicts;
    std::printf("Mirel device against the driver (median of %d batches):\n", kBatches);
    std::printf("  bare exchange of %s     %9.2f us\n", query.c_str(), b);
    std::printf("  single-parameter read            %9.2f us   ratio %s\n", s,
                verdicts.judge({tovo_bench::bound::at_most, 1.5}, s / b, 2).c_str());
    std::printf("  cached single-parameter read     %9.3f us   uncached/cached %s\n", c,
                verdicts.judge({tovo_bench::bound::at_least, 50}, s / c, 0).c_str());
    std::printf("  monitor read (R36 + flags)       %9.2f us   ratio %s\n", m,
                verdicts.judge({tovo_bench::bound::at_most, 2.5}, m / b, 2).c_str());
    return verdicts.finish();
}

} // namespace

int main() {
    tovo_bench::require_isolation();
    return tovo_bench::run_guarded(run);
}
