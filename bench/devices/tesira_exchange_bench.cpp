// Speed of the Tesira telnet client, measured side by side in one run:
//  - a `get` answered at once by the simulated server, against a bare TCP
//    request/reply of the same bytes on the same connection;
//  - the round trips a cached pass over a Tesira amplifier's whole parameter
//    set costs, against the cache ranges the device reads within, in the
//    order the device operations read and in table order.
// Run it inside a private network namespace:
//   build/tests/isolated_run build/bench/devices/tesira_exchange_bench
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bench/support/isolation.h"
#include "bench/support/log_check.h"
#include "bench/support/target.h"
#include "common/logger.h"
#include "devices/tesira_basic.h"
#include "devices/tesira_device.h"
#include "tests/devices/simulated_tesira_server.h"
#include "tests/driver/driver_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kExchangesPerBatch = 2000;
constexpr int kBatches = 11;
// A get may cost at most this much more than the bare exchange: the client's
// own work (draining, deadline, logging) on top of the round trip.
const tovo_bench::target kGetRatioTarget{tovo_bench::bound::at_most, 1.5};
const std::string kTag = "Amp1";
const std::string kAttribute = "ampName";

double microseconds_per(Clock::duration total, int count) {
    return std::chrono::duration<double, std::micro>(total).count() / count;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// An exchange that failed times a time-out or a reconnect, not an exchange:
// the measurement ends there.
std::runtime_error exchanges_failed(int failures, int rounds, const char *which) {
    return std::runtime_error(std::to_string(failures) + " of " + std::to_string(rounds) + " " +
                              which + " failed");
}

double client_gets_us(orv::tesira_basic &client, int rounds) {
    std::string reply;
    int failures = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        failures += client.get(kTag, kAttribute, reply) != 0;
    const double us = microseconds_per(Clock::now() - start, rounds);
    if (failures)
        throw exchanges_failed(failures, rounds, "tesira_basic gets");
    return us;
}

// The same command bytes on the client's own connection, the reply read
// until its line feed: what any client must at least do.
double bare_exchanges_us(int fd, int rounds) {
    const std::string line = "\"" + kTag + "\" get " + kAttribute + " \r\n";
    char buffer[4096];
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<long>(line.size()))
            throw std::runtime_error("a bare request could not be sent: " +
                                     std::string(std::strerror(errno)));
        for (bool line_end = false; !line_end;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                throw std::runtime_error("a bare request got no reply within 1 s");
            const long n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                throw std::runtime_error("the server closed the connection of the bare requests");
            line_end = buffer[n - 1] == '\n';
        }
    }
    return microseconds_per(Clock::now() - start, rounds);
}

// The two lines a get logs, written the same way: gathered, and written in
// one write once the reply is in.
double log_pairs_us(int rounds) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        log_burst lines;
        log_message("(lport: 40000)\"" + kTag + "\" get " + kAttribute + " \r\n");
        log_message("(resp lport: 40000)OK \"value\":\"Main Amp\"\r");
    }
    return microseconds_per(Clock::now() - start, rounds);
}

int run() {
    tovo_test::CapturedLog log; // every command and reply is logged, as in the backend
    tovo_bench::require_log_written();
    tovo_test::SimulatedTesiraServer server;
    orv::tesira_basic client(server.address());
    if (!client.logged_in())
        return tovo_bench::measurement_failed("the client did not log in");

    // Batches alternate between the two so that load from elsewhere on the
    // machine falls on both alike; the medians are compared.
    // Every get writes two log lines (command and reply) through the process
    // logger; the third series times just those two lines, to show the
    // client's own share.
    std::vector<double> bare;
    std::vector<double> gets;
    std::vector<double> log_pairs;
    client_gets_us(client, kExchangesPerBatch); // warm-up
    for (int batch = 0; batch < kBatches; ++batch) {
        bare.push_back(bare_exchanges_us(client.socket_descriptor(), kExchangesPerBatch));
        gets.push_back(client_gets_us(client, kExchangesPerBatch));
        log_pairs.push_back(log_pairs_us(kExchangesPerBatch));
    }
    tovo_bench::require_log_written();
    tovo_bench::verdicts verdicts;
    std::printf("get answered at once (median of %d batches of %d):\n", kBatches,
                kExchangesPerBatch);
    std::printf("  bare TCP request/reply, same bytes, same connection %8.1f us\n", median(bare));
    std::printf("  tesira_basic::get                                   %8.1f us   ratio %s\n",
                median(gets),
                verdicts.judge(kGetRatioTarget, median(gets) / median(bare), 2).c_str());
    std::printf("  of which its two log lines                          %8.1f us\n",
                median(log_pairs));
    std::printf("  tesira_basic::get without them                      %8.1f us   ratio %.2f\n",
                median(gets) - median(log_pairs),
                (median(gets) - median(log_pairs)) / median(bare));

    // A whole parameter pass with the read cache on, as the device
    // operations read a frame (in the cache's read order), and, to show what
    // that order saves, the same rows in table order.
    orv::amp::tesira_device amplifier(server.address(), kTag);
    std::vector<orv::amp::param_descriptor> rows;
    int which = 0;
    if (amplifier.get_param_list(which, rows) != 0)
        return tovo_bench::measurement_failed("no parameter table");
    const auto pass = [&](const std::vector<std::size_t> &order) {
        const size_t before = server.commands().size();
        amplifier.enable_caching();
        int failures = 0;
        const auto start = Clock::now();
        for (const std::size_t index : order) {
            orv::amp::param_value value;
            failures += amplifier.get_single_param(rows[index], value) != 0;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        amplifier.disable_caching();
        if (failures)
            throw exchanges_failed(failures, static_cast<int>(order.size()),
                                   "reads of a cached pass");
        const std::vector<std::string> commands = server.commands();
        std::map<std::string, int> by_verb;
        for (size_t i = before; i < commands.size(); ++i) {
            const size_t verb = commands[i].find(' ', commands[i].find('"', 1));
            by_verb[commands[i].substr(verb + 1, 4)]++;
        }
        return std::tuple(commands.size() - before, by_verb["peek"], by_verb["get "], ms);
    };
    std::vector<std::size_t> table_order(rows.size());
    std::iota(table_order.begin(), table_order.end(), std::size_t{0});
    const auto [table_trips, table_peeks, table_gets, table_ms] = pass(table_order);
    const auto [trips, peeks, gets_of_mute, ms] = pass(orv::amp::cache_read_order(rows));
    const size_t ranges = orv::amp::cache_ranges.size();
    std::printf("whole parameter set, cached pass (%zu rows):\n", rows.size());
    std::printf("  in read order:  round trips %2zu (%d peeks, %d mute gets), %.1f ms; "
                "cache ranges %zu   ratio %.2f\n",
                trips, peeks, gets_of_mute, ms, ranges, static_cast<double>(trips) / ranges);
    std::printf("  in table order: round trips %2zu (%d peeks, %d mute gets), %.1f ms\n",
                table_trips, table_peeks, table_gets, table_ms);
    std::printf("  (without the cache: %zu round trips, one per row)\n", rows.size());
    std::printf("  beyond one read per range: the four mute gets (mute words come from the\n"
                "  \"mute n\" attributes, never from the peek), fuse_actual_limit read alone\n"
                "  (block 32 word 69 lies in no range), and a second line in block 5 (rows\n"
                "  at words 1-83) and block 18 (words 0-67), as a line holds at most %d words;\n"
                "  range 0:23-27 holds no row and is not read\n",
                orv::amp::cache_line_words);
    return verdicts.finish();
}

} // namespace

int main() {
    tovo_bench::require_isolation();
    return tovo_bench::run_guarded(run);
}
