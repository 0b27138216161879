// Requests through the service (schedule -> processing threads -> transactor)
// against the bare pipeline underneath it: two chained blocking queues with
// the same eight middle threads, carrying the same rows. Both hand their rows
// over (no copy kept by the sender). Prints both throughputs and their ratio
// from one run.
#include "backend/service/api.h"
#include "bench/support/scratch_folder.h"
#include "bench/support/target.h"
#include "common/logger.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr int request_count = 100000;
constexpr int middle_threads = 8;
constexpr int rounds = 5;
// The service handles 100,000 requests in a fraction of a second; one that
// takes this long has lost some.
constexpr auto finish_bound = std::chrono::seconds(120);

using clock_type = std::chrono::steady_clock;

orv::model trivial_request() {
    orv::model row;
    row.set("method", "noop");
    return row;
}

double bare_queues_per_second() {
    orv::blocking_queue<orv::model> first;
    orv::blocking_queue<orv::model> second;
    std::vector<std::thread> middle;
    for (int i = 0; i < middle_threads; ++i)
        middle.emplace_back([&] {
            orv::model row;
            while (first.pop(row)) {
                row.set("status", "done");
                second.push(std::move(row));
                row = orv::model();
            }
        });
    std::atomic<int> received{0};
    std::thread last([&] {
        orv::model row;
        while (received < request_count && second.pop(row))
            ++received;
    });

    const auto start = clock_type::now();
    for (int i = 0; i < request_count; ++i) {
        orv::model row = trivial_request();
        row.id = i + 1;
        row.set("status", "wait");
        first.push(std::move(row));
    }
    last.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    first.quit();
    for (auto &thread : middle)
        thread.join();
    return request_count / seconds;
}

double service_per_second(const std::string &folder) {
    const char *tables[] = {
        "settings",           "impedance_sweeps",  "requests",         "frames",
        "channels",           "project_dirty",     "ui_states",        "versions",
        "preferred_speakers", "preferred_cables",  "preferences",      "amp_locations",
        "assigned_frames",    "assigned_circuits", "zone_lstemplates", "zones",
        "lstemplate_bands",   "lstemplates",       "cables",           "speakers"};
    orv::api service;
    for (const char *name : tables)
        service.add_generic_model(name);
    service.set_configuration_path(folder + "/configuration_tovo.xml");
    service.set_template_path(folder + "/template_configuration_tovo.xml");

    std::atomic<int> finished{0};
    service.set_request_handlers(
        {{"noop", "wait", [](orv::model &request, orv::api &) { request.set("status", "done"); }}});
    orv::service_hooks hooks;
    // Counted where the transactor announces the write-back of a request.
    hooks.build_notification = [&finished](const std::string &table, const orv::model &row,
                                           const std::vector<std::string> &) {
        if (table == "requests" && row.equals("method", "noop"))
            ++finished;
        return std::string();
    };
    service.set_hooks(hooks);
    if (!service.start(folder + "/html/"))
        throw std::runtime_error("the service did not start");

    const auto start = clock_type::now();
    for (int i = 0; i < request_count; ++i) {
        service.schedule_request(trivial_request());
    }
    while (finished < request_count && clock_type::now() - start < finish_bound)
        std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    service.stop();
    if (finished < request_count)
        throw std::runtime_error(std::to_string(finished) + " of " + std::to_string(request_count) +
                                 " requests finished within " +
                                 std::to_string(finish_bound.count()) + " s");
    return request_count / seconds;
}

int run() {
    char pattern[] = "/tmp/tovo-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return tovo_bench::measurement_failed(std::string("mkdtemp failed: ") +
                                              std::strerror(errno));
    const std::string folder = pattern;
    const tovo_bench::scratch_folder scratch(folder);
    set_log_directory(folder); // the service's thread lines stay out of the caller's folder
    if (!(std::ofstream(folder + "/template_configuration_tovo.xml")
          << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration><settings><setting><id>1"
             "</id></setting></settings></configuration>")
             .flush())
        return tovo_bench::measurement_failed("the template could not be written" +
                                              tovo_bench::free_space_note(folder));

    // Each round runs both side by side; every round is printed, so a round
    // that load from elsewhere spoiled shows as such, and the best of each
    // is compared.
    std::printf("requests: %d per run, %d rounds\n", request_count, rounds);
    std::printf("round  two chained blocking queues  service pipeline  ratio\n");
    double best_bare = 0;
    double best_service = 0;
    for (int round = 0; round < rounds; ++round) {
        const double bare = bare_queues_per_second();
        const double service = service_per_second(folder);
        std::printf("%5d  %18.0f req/s  %11.0f req/s  %5.2f\n", round + 1, bare, service,
                    service / bare);
        best_bare = std::max(best_bare, bare);
        best_service = std::max(best_service, service);
    }
    std::printf("best two chained blocking queues: %10.0f requests/s\n", best_bare);
    std::printf("best service pipeline:            %10.0f requests/s\n", best_service);
    tovo_bench::verdicts verdicts;
    std::printf(
        "ratio service/bare (best):        %s\n",
        verdicts.judge({tovo_bench::bound::at_least, 0.5}, best_service / best_bare, 2).c_str());
    return verdicts.finish();
}

} // namespace

int main() {
    return tovo_bench::run_guarded(run);
}
