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
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "driver/eth_port.h"
#include "driver/status_codes.h"
#include "tests/driver/simulated_amplifier.h"
#include "tests/support/network_namespace.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kExchanges = 3000;
constexpr uint16_t kEchoPort = 6017;
constexpr size_t kBurstAmplifiers = 200;
constexpr int kDiscoveryRounds = 5;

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

// The baseline: a client socket on the host side and an echo socket on the
// device side, one 152-byte datagram each way per round.
double bare_round_trip_us() {
    const int server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server_address = address_of(tovo_test::device_side_address, kEchoPort);
    bind(server, reinterpret_cast<sockaddr *>(&server_address), sizeof server_address);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char buffer[560];
        while (!stop) {
            pollfd p{server, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const long n = recvfrom(server, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr *>(&from), &length);
            if (n > 0)
                sendto(server, buffer, n, 0, reinterpret_cast<sockaddr *>(&from), length);
        }
    });
    const int client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in client_address = address_of(tovo_test::host_side_address, 0);
    bind(client, reinterpret_cast<sockaddr *>(&client_address), sizeof client_address);
    char message[152] = "Dev.Power?";
    char reply[560];
    const auto start = Clock::now();
    for (int i = 0; i < kExchanges; ++i) {
        sendto(client, message, sizeof message, 0, reinterpret_cast<sockaddr *>(&server_address),
               sizeof server_address);
        pollfd p{client, POLLIN, 0};
        poll(&p, 1, 1000);
        recv(client, reply, sizeof reply, 0);
    }
    const double us = microseconds_per(Clock::now() - start, kExchanges);
    stop = true;
    echo.join();
    close(client);
    close(server);
    return us;
}

double exchange_us(bool port_per_exchange, const MirelDeviceId &device) {
    R36SPI::CCorvanEthPort shared{tovo_test::host_side_address};
    shared.Connect(device);
    std::string reply;
    int failures = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kExchanges; ++i) {
        if (port_per_exchange) {
            // As the Mirel device works: a fresh port for every command.
            R36SPI::CCorvanEthPort port{tovo_test::host_side_address};
            port.Connect(device);
            failures += port.TransceiveHbx("Dev.Power?", reply) != R36SPI::kStatusOk;
        } else {
            failures += shared.TransceiveHbx("Dev.Power?", reply) != R36SPI::kStatusOk;
        }
    }
    const double us = microseconds_per(Clock::now() - start, kExchanges);
    if (failures)
        std::printf("  (%d exchanges failed)\n", failures);
    return us;
}

} // namespace

int main() {
    const std::string problem = tovo_test::isolation_problem();
    if (!problem.empty()) {
        std::fprintf(stderr, "refusing to run outside a private network namespace: %s\n",
                     problem.c_str());
        return 2;
    }
    tovo_test::SimulatedAmplifierPeer peer;
    tovo_test::SimulatedAmplifier amplifier;
    amplifier.word0 = 0x1234;
    amplifier.word1 = 0xABCDEF01;
    amplifier.text_replies.emplace("Dev.Power?", "1");
    peer.add(amplifier);
    peer.set_recording(false);
    const MirelDeviceId device{amplifier.word0, amplifier.word1, 5};

    exchange_us(false, device); // warm-up
    const double bare = bare_round_trip_us();
    const double reused = exchange_us(false, device);
    const double fresh = exchange_us(true, device);
    std::printf("HBX exchange answered at once (%d rounds):\n", kExchanges);
    std::printf("  bare UDP request/reply     %8.1f us\n", bare);
    std::printf("  EthPort, one port          %8.1f us   ratio %.2f (target <= 2)\n", reused,
                reused / bare);
    std::printf("  EthPort, port per command  %8.1f us   ratio %.2f\n", fresh, fresh / bare);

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
    for (int round = 0; round < kDiscoveryRounds; ++round) {
        R36SPI::CCorvanEthPort port{tovo_test::host_side_address};
        std::vector<MirelDeviceId> found;
        port.Discover(found);
        fewest = std::min(fewest, found.size());
    }
    std::printf("Discovery of %zu amplifiers answering in one burst (%d rounds):\n",
                kBurstAmplifiers, kDiscoveryRounds);
    std::printf("  fewest found %zu of %zu   ratio %.2f (target 1.00)\n", fewest, kBurstAmplifiers,
                static_cast<double>(fewest) / kBurstAmplifiers);
    return fewest == kBurstAmplifiers ? 0 : 1;
}
