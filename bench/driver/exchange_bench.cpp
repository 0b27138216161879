// Speed of the EthPort transport, measured side by side in one run:
//  - one HBX exchange answered at once by the simulated amplifier, against a
//    bare UDP request/reply of the same size between two sockets;
//  - discovery of 200 amplifiers that all answer in one burst.
// Run it inside a private network namespace:
//   build/tests/isolated_run build/bench/driver/driver_exchange_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/isolation.h"
#include "bench/support/log_check.h"
#include "bench/support/target.h"
#include "driver/eth_port.h"
#include "driver/status_codes.h"
#include "tests/driver/driver_test_support.h"
#include "tests/driver/simulated_amplifier.h"

namespace {

using Clock = std::chrono::steady_clock;
// Unless the command line names others.
int exchanges_per_batch = 1000;
int batches = 7;
constexpr uint16_t kEchoPort = 6017;
constexpr size_t kBurstAmplifiers = 200;
constexpr int kDiscoveryRounds = 5;

// Exchanges, ours or bare, that got no answer: their time is a timeout's, so
// a run with any of them measured something else and fails at the end of
// the batch.
int failed_exchanges = 0;

double microseconds_per(Clock::duration total, int count) {
    return std::chrono::duration<double, std::micro>(total).count() / count;
}

sockaddr_in address_of(const char *ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

// The baseline: a bare echo socket on 0.0.0.0:6017 in its own thread, and a
// client socket on the host side's address that sends one 152-byte datagram
// and waits for it to come back.
class BareEcho {
public:
    BareEcho() {
        server_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = address_of("0.0.0.0", kEchoPort);
        if (bind(server_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
            throw std::runtime_error("the bare echo could not bind port " +
                                     std::to_string(kEchoPort) + ": " + std::strerror(errno));
        client_ = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(client_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in host = address_of(tovo_test::host_side_address, 0);
        if (bind(client_, reinterpret_cast<sockaddr *>(&host), sizeof host) != 0)
            throw std::runtime_error(std::string("the bare client could not bind ") +
                                     tovo_test::host_side_address + ": " + std::strerror(errno));
        thread_ = std::thread([this] { serve(); });
    }
    ~BareEcho() {
        stop_ = true;
        thread_.join();
        close(client_);
        close(server_);
    }

    // Microseconds per round trip to `destination`:`port`. With `amplifier`
    // set, the message is a ready-made HBX query to that simulated amplifier,
    // each with the next sequence number.
    double round_trip_us(const char *destination, uint16_t port, int rounds,
                         const MirelDeviceId *amplifier = nullptr) {
        sockaddr_in to = address_of(destination, port);
        uint8_t message[152] = {};
        if (amplifier != nullptr) {
            R36SPI::WriteHeader(message, {0xB0B0, 0xB1B1, amplifier->word0, amplifier->word1, 1,
                                          amplifier->module_class, 152, R36SPI::kTypeHbx, 0});
            std::memcpy(message + R36SPI::kPayloadOffset, "Dev.Power?", 10);
        }
        char reply[560];
        int failures = 0;
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            ++message[R36SPI::kSequenceOffset];
            sendto(client_, message, sizeof message, 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof to);
            pollfd p{client_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0 || recv(client_, reply, sizeof reply, 0) <= 0)
                ++failures;
        }
        const double us = microseconds_per(Clock::now() - start, rounds);
        if (failures)
            std::printf("  (%d bare round trips got no answer)\n", failures);
        failed_exchanges += failures;
        return us;
    }

private:
    void serve() {
        char buffer[560];
        while (!stop_) {
            pollfd p{server_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const long n = recvfrom(server_, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr *>(&from), &length);
            if (n > 0)
                sendto(server_, buffer, n, 0, reinterpret_cast<sockaddr *>(&from), length);
        }
    }

    int server_ = -1;
    int client_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Microseconds per HBX exchange with the simulated amplifier.
double exchange_us(bool port_per_exchange, const MirelDeviceId &device, int rounds) {
    R36SPI::CCorvanEthPort shared{tovo_test::host_side_address};
    shared.Connect(device);
    std::string reply;
    int failures = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (port_per_exchange) {
            // As the Mirel device works: a fresh port for every command.
            R36SPI::CCorvanEthPort port{tovo_test::host_side_address};
            port.Connect(device);
            failures += port.TransceiveHbx("Dev.Power?", reply) != R36SPI::kStatusOk;
        } else {
            failures += shared.TransceiveHbx("Dev.Power?", reply) != R36SPI::kStatusOk;
        }
    }
    const double us = microseconds_per(Clock::now() - start, rounds);
    if (failures)
        std::printf("  (%d exchanges failed)\n", failures);
    failed_exchanges += failures;
    return us;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int exchanges_failed() {
    return tovo_bench::measurement_failed(std::to_string(failed_exchanges) +
                                          " exchanges got no answer");
}

int run() {
    tovo_test::CapturedLog log; // every exchange logs its command, as in the backend
    tovo_bench::require_log_written();
    tovo_test::SimulatedAmplifierPeer peer;
    tovo_test::SimulatedAmplifier amplifier;
    amplifier.word0 = 0x1234;
    amplifier.word1 = 0xABCDEF01;
    amplifier.text_replies.emplace("Dev.Power?", "1");
    peer.add(amplifier);
    peer.set_recording(false);
    const MirelDeviceId device{amplifier.word0, amplifier.word1, 5};

    // Batches alternate between the four ways so that load from elsewhere on
    // the machine falls on all of them alike; the medians are compared.
    // One exchange first: an amplifier that does not answer ends the run
    // after its timeouts alone.
    BareEcho echo;
    std::vector<double> unicast, broadcast, bare_to_amplifier, reused, fresh;
    exchange_us(false, device, 1);
    if (failed_exchanges)
        return exchanges_failed();
    exchange_us(false, device, exchanges_per_batch); // warm-up
    tovo_bench::require_log_written();
    tovo_bench::verdicts verdicts;
    for (int batch = 0; batch < batches; ++batch) {
        unicast.push_back(
            echo.round_trip_us(tovo_test::device_side_address, kEchoPort, exchanges_per_batch));
        broadcast.push_back(echo.round_trip_us("255.255.255.255", kEchoPort, exchanges_per_batch));
        bare_to_amplifier.push_back(echo.round_trip_us("255.255.255.255", R36SPI::kEthPortUdpPort,
                                                       exchanges_per_batch, &device));
        reused.push_back(exchange_us(false, device, exchanges_per_batch));
        fresh.push_back(exchange_us(true, device, exchanges_per_batch));
        if (failed_exchanges)
            return exchanges_failed();
    }
    // Every exchange logged its command: a log that could not take them
    // (a full disk) made the exchanges cheaper than the backend's.
    tovo_bench::require_log_written();
    const double bare = median(broadcast);
    std::printf("HBX exchange answered at once (median of %d batches of %d):\n", batches,
                exchanges_per_batch);
    std::printf("  bare UDP, unicast to the device side    %8.1f us\n", median(unicast));
    std::printf("  bare UDP, broadcast as the protocol     %8.1f us\n", bare);
    // The Mirel device opens a new port for every command, so that is the
    // exchange the target is set for; the one-port figure shows what the
    // port's set-up costs on top.
    std::printf("  EthPort exchange, port per command      %8.1f us   ratio %s\n", median(fresh),
                verdicts.judge({tovo_bench::bound::at_most, 2}, median(fresh) / bare, 2).c_str());
    std::printf("  EthPort exchange, one port              %8.1f us   ratio %.2f\n", median(reused),
                median(reused) / bare);
    std::printf("  (against the unicast baseline: %.2f and %.2f)\n",
                median(reused) / median(unicast), median(fresh) / median(unicast));
    // The simulated amplifier does more per request than a bare echo; this
    // line leaves only what the transport itself adds.
    std::printf("  bare UDP query to the simulated amplifier %6.1f us; one-port exchange against "
                "it: ratio %.2f\n",
                median(bare_to_amplifier), median(reused) / median(bare_to_amplifier));

    // 200 amplifiers (the one above and 199 more) answer one discovery at
    // once; every answer must be collected.
    for (uint32_t i = 1; i < kBurstAmplifiers; ++i) {
        tovo_test::SimulatedAmplifier more;
        more.word0 = 0x5000 + i;
        more.word1 = i;
        more.module_class = i % 2 ? 5 : 2;
        more.product_code = static_cast<uint8_t>(19 + i % 9);
        peer.add(more);
    }
    size_t fewest = kBurstAmplifiers;
    std::vector<double> discovery_ms;
    for (int round = 0; round < kDiscoveryRounds; ++round) {
        R36SPI::CCorvanEthPort port{tovo_test::host_side_address};
        std::vector<MirelDeviceId> found;
        const auto start = Clock::now();
        port.Discover(found);
        discovery_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        fewest = std::min(fewest, found.size());
    }
    tovo_bench::require_log_written();
    std::printf("Discovery of %zu amplifiers answering in one burst (%d rounds):\n",
                kBurstAmplifiers, kDiscoveryRounds);
    // A discovery listens for its whole window whoever answers, so its time
    // is the window's and says whether the collection kept up.
    std::printf("  time per discovery (median) %8.1f ms, longest %.1f ms\n", median(discovery_ms),
                *std::max_element(discovery_ms.begin(), discovery_ms.end()));
    std::printf("  fewest of the %zu found %s\n", kBurstAmplifiers,
                verdicts
                    .judge({tovo_bench::bound::equal, static_cast<double>(kBurstAmplifiers)},
                           static_cast<double>(fewest), 0)
                    .c_str());
    return verdicts.finish();
}

} // namespace

int main(int argc, char **argv) {
    tovo_bench::require_isolation();
    if (argc > 3 || (argc > 1 && std::atoi(argv[1]) < 1) || (argc > 2 && std::atoi(argv[2]) < 1)) {
        std::fprintf(stderr, "usage: driver_exchange_bench [exchanges per batch, default 1000] "
                             "[batches, default 7]\n");
        return 2;
    }
    if (argc > 1)
        exchanges_per_batch = std::atoi(argv[1]);
    if (argc > 2)
        batches = std::atoi(argv[2]);
    return tovo_bench::run_guarded(run);
}
