// A sync "get" and the monitoring, through the running service (its eight
// processing threads and the transactor), with 100 simulated Mirel
// amplifiers that answer at once and one that never answers:
//  - the time of a sync "get" of every frame against the same number of
//    exchanges made bare by eight threads in the same run, plus the dead
//    amplifier's own retries; the same sync
//    without the dead amplifier's frame, side by side, shows whether the
//    dead one holds any other frame back;
//  - monitoring at one pass a second: how long a change at the amplifiers
//    takes to reach every live frame's rows, the longest time a live frame
//    went without a finished monitor pass, and the CPU share it takes;
//  - monitoring while a sync "get" and then a sync "put" of every frame run:
//    a live value (channel 1's temperature) of every tenth amplifier changed
//    once a second, and how far its row falls behind the amplifier. The
//    other amplifiers then answer a few milliseconds late, as amplifiers
//    further away do, so that each sync keeps every processing thread busy
//    for seconds; the followed ones answer at once, so that a sync holds
//    each of them only for a moment.
// The amplifiers live in a child process, so this process's CPU time is the
// backend's alone.
// Run it inside a private network namespace:
//   build/tests/isolated_run build/bench/operations/sync_bench [live amplifiers] [peer processes]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/request_handlers.h"
#include "bench/operations/mirel_bench_support.h"
#include "bench/support/log_check.h"
#include "bench/support/scratch_folder.h"
#include "bench/support/target.h"
#include "devices/mirel_device.h"
#include "devices/mirel_network_interface.h"
#include "driver/eth_port.h"
#include "driver/ethport_message.h"
#include "driver/status_codes.h"
#include "operations/frame_reading.h"
#include "operations/monitor_fields.h"
#include "tests/driver/driver_test_support.h"

namespace {

// The live amplifiers: 100 unless the command line names another number;
// the dead one comes after them.
int live_count = 100;
int dead_frame() {
    return live_count + 1;
}
constexpr int kRounds = 3;
constexpr double kMonitorWindowMs = 20000; // longer than the 15 s retry of an offline device
constexpr double kFaultAtMs = 8000;
// Real amplifiers answer side by side; one simulated peer would answer one
// request after the other and time itself rather than the backend.
constexpr int kPeerProcesses = 1;

// The tables in the order the backend makes them.
const char *const table_names[] = {
    "settings",           "impedance_sweeps",  "requests",         "frames",
    "channels",           "project_dirty",     "ui_states",        "versions",
    "preferred_speakers", "preferred_cables",  "preferences",      "amp_locations",
    "assigned_frames",    "assigned_circuits", "zone_lstemplates", "zones",
    "lstemplate_bands",   "lstemplates",       "cables",           "speakers"};

constexpr const char *template_text =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<configuration><settings><setting><id>1</id></setting></settings>"
    "<project_dirty><project_dirt><id>1</id><project_dirty>0</project_dirty></project_dirt>"
    "</project_dirty></configuration>";

// Channel 4 reports NO LOAD: the change the monitoring must carry to the rows.
constexpr std::uint32_t kNoLoadWord7 = (1u << 26) | 0x200;

// The amplifiers whose live value changes during the syncs: every tenth.
bool followed(int n) {
    return n % 10 == 1;
}
// How late the others answer while their live values are followed.
constexpr int kFarReplyDelayMs = 5;
// Their live value (channel 1's temperature) starts here and counts up by
// one at each change, in every peer process alike.
constexpr int kFirstLiveValue = 50;
int live_value = kFirstLiveValue - 1;

// What the wrapped handlers saw, in ms of the monotonic clock.
struct timeline {
    std::mutex mutex;
    std::condition_variable sync_done;
    std::map<int, double> get_started;
    std::map<int, double> get_ended;
    // The outcome of each frame's "get" or "put" request of the running sync.
    std::map<int, std::string> frame_status;
    std::map<int, std::vector<double>> monitor_ended;
    int monitor_failures = 0; // monitor passes of live frames that failed
    int finished_sync = -1;
    std::string finished_status;
    bool refused_at_start = false;
};

timeline events;

int frame_of(const orv::model &request) {
    return std::atoi(request.get_string_or("frame_id", "0").c_str());
}

// The backend's handler table with the frame requests and the sync's wait
// timed.
orv::request_handler_table timed_handlers() {
    orv::request_handler_table table = orv::backend_request_handler_table();
    for (orv::request_handler_entry &entry : table) {
        const orv::request_handler inner = entry.handler;
        if ((entry.method == "get" || entry.method == "put") && entry.status == "wait") {
            const bool get = entry.method == "get";
            entry.handler = [inner, get](orv::model &request, orv::api &service) {
                const double start = tovo_bench::monotonic_ms();
                inner(request, service);
                const double end = tovo_bench::monotonic_ms();
                std::lock_guard lock(events.mutex);
                if (get) {
                    events.get_started[frame_of(request)] = start;
                    events.get_ended[frame_of(request)] = end;
                }
                events.frame_status[frame_of(request)] = request.get_string_or("status", "");
            };
        } else if (entry.method == "get_monitor" && entry.status == "wait") {
            entry.handler = [inner](orv::model &request, orv::api &service) {
                inner(request, service);
                const double end = tovo_bench::monotonic_ms();
                std::lock_guard lock(events.mutex);
                events.monitor_ended[frame_of(request)].push_back(end);
                if (frame_of(request) != dead_frame() && request.equals("status", "fail"))
                    ++events.monitor_failures;
            };
        } else if (entry.method == "sync" && entry.status == "start") {
            // A sync refused at its start (a "get" whose configuration copy
            // could not be saved) never reaches "wait": its end is now.
            entry.handler = [inner](orv::model &request, orv::api &service) {
                inner(request, service);
                if (!request.equals("status", "fail") || !request.equals("direction", "get"))
                    return;
                std::lock_guard lock(events.mutex);
                events.finished_sync = request.id;
                events.finished_status = "fail";
                events.refused_at_start = true;
                events.sync_done.notify_all();
            };
        } else if (entry.method == "sync" && entry.status == "wait") {
            entry.handler = [inner](orv::model &request, orv::api &service) {
                inner(request, service);
                if (request.equals("requeue", "true") || !request.equals("direction", "get"))
                    return;
                std::lock_guard lock(events.mutex);
                events.finished_sync = request.id;
                events.finished_status = request.get_string_or("status", "");
                events.sync_done.notify_all();
            };
        }
    }
    return table;
}

// One bare HBX exchange with amplifier n on a fresh port, as the device
// makes every exchange; false when it got no answer.
bool bare_exchange(int n) {
    R36SPI::CCorvanEthPort port{tovo_test::host_side_address};
    port.Connect(tovo_bench::amplifier_id(n));
    std::string reply;
    return port.TransceiveHbx("Mod.Out.AmpGain?#2", reply) == R36SPI::kStatusOk;
}

// A bare exchange that got no answer times a timeout, not an exchange: the
// measurement ends at the first.
std::runtime_error bare_exchange_failed() {
    return std::runtime_error("a bare exchange with the simulated amplifiers got no answer");
}

// Microseconds of one bare exchange (median of batches).
double bare_exchange_us() {
    std::vector<double> batches;
    for (int batch = 0; batch < 7; ++batch) {
        const double start = tovo_bench::monotonic_ms();
        for (int i = 0; i < 300; ++i)
            if (!bare_exchange(1))
                throw bare_exchange_failed();
        batches.push_back((tovo_bench::monotonic_ms() - start) * 1000.0 / 300);
    }
    return tovo_bench::median(batches);
}

// The same number of exchanges as a sync made with the live amplifiers,
// made bare by eight threads as the processing threads share the frames out:
// each thread takes the next amplifier and makes its share of the exchanges
// with it, each on a fresh port as the device does. Milliseconds until the
// last thread is done.
double bare_replay_ms(std::int64_t exchanges) {
    constexpr int kThreads = 8;
    std::atomic<int> next{1};
    std::atomic<bool> failed{false};
    const double start = tovo_bench::monotonic_ms();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int n = next++; n <= live_count; n = next++) {
                // The exchanges spread evenly, the first amplifiers taking
                // the remainder.
                const std::int64_t share =
                    exchanges / live_count + (n <= exchanges % live_count ? 1 : 0);
                for (std::int64_t i = 0; i < share && !failed; ++i)
                    if (!bare_exchange(n))
                        failed = true;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    if (failed)
        throw bare_exchange_failed();
    return tovo_bench::monotonic_ms() - start;
}

struct sync_result {
    double total_ms = 0;
    double latest_live_ms = 0; // the last live frame request's end, from the start
    double dead_ms = 0;        // the dead frame request's end, from the start
    int live_done = 0;
    std::string status;
    bool refused_at_start = false;
};

// Why a sync's figures do not count, or "": it must end "done" with every
// live frame's request done. A sync refused at its start measured nothing.
std::string sync_problem(const char *which, const std::string &status, bool refused_at_start,
                         int live_done, const std::string &folder) {
    if (refused_at_start)
        return std::string(which) +
               " was refused at its start: its copy of the configuration could not be saved" +
               tovo_bench::free_space_note(folder);
    if (status != "done")
        return std::string(which) + " ended \"" + status + "\"";
    if (live_done != live_count)
        return std::string(which) + " did " + std::to_string(live_done) + " of " +
               std::to_string(live_count) + " live frames";
    return {};
}

// The live frames whose request in the last sync ended "done".
int live_frames_done() {
    std::lock_guard lock(events.mutex);
    int done = 0;
    for (const auto &[frame, status] : events.frame_status)
        done += frame != dead_frame() && status == "done";
    return done;
}

sync_result run_sync_get(orv::api &service) {
    {
        std::lock_guard lock(events.mutex);
        events.get_started.clear();
        events.get_ended.clear();
        events.frame_status.clear();
        events.finished_sync = -1;
        events.refused_at_start = false;
    }
    orv::model sync;
    sync.set("method", "sync");
    sync.set("status", "start");
    sync.set("direction", "get");
    const double start = tovo_bench::monotonic_ms();
    const int id = service.schedule_request(std::move(sync));
    std::unique_lock lock(events.mutex);
    events.sync_done.wait_for(lock, std::chrono::seconds(60),
                              [&] { return events.finished_sync == id; });
    sync_result result;
    result.total_ms = tovo_bench::monotonic_ms() - start;
    result.status = events.finished_sync == id ? events.finished_status : "<no end in 60 s>";
    result.refused_at_start = events.finished_sync == id && events.refused_at_start;
    for (const auto &[frame, end] : events.get_ended) {
        if (frame == dead_frame()) {
            result.dead_ms = end - start;
            continue;
        }
        result.latest_live_ms = std::max(result.latest_live_ms, end - start);
        result.live_done += events.frame_status[frame] == "done";
    }
    return result;
}

void set_excluded(orv::api &service, int frame, bool excluded) {
    orv::model row = service.get_generic_model("frames").get(frame);
    row.set("frame_excluded", excluded ? "1" : "0");
    service.get_generic_model("frames").update(row);
}

std::string stored(orv::api &service, const char *table, int id, const char *key) {
    try {
        return service.get_generic_model(table).get(id).get_string_or(key, "");
    } catch (const std::exception &) {
        return "";
    }
}

// Exchanges the amplifiers of one peer received since recording started:
// distinct requests (a resent copy counts once) to its live amplifiers.
std::int64_t live_exchanges(tovo_test::SimulatedAmplifierPeer &peer,
                            const std::vector<tovo_test::SimulatedAmplifier> &hosted) {
    std::set<std::uint32_t> live;
    for (const tovo_test::SimulatedAmplifier &a : hosted)
        if (a.behaviour.fault == tovo_test::ReplyFault::none)
            live.insert(a.word0);
    std::set<std::pair<std::uint64_t, std::uint32_t>> seen;
    for (const tovo_test::ReceivedDatagram &d : peer.received()) {
        if (d.bytes.size() < R36SPI::kHeaderSize)
            continue;
        std::uint32_t word0 = 0;
        std::memcpy(&word0, d.bytes.data() + R36SPI::kDestinationWord0Offset, 4);
        if (!live.count(word0))
            continue;
        std::uint64_t source = 0;
        std::memcpy(&source, d.bytes.data(), sizeof source);
        seen.insert({source, d.sequence()});
    }
    return static_cast<std::int64_t>(seen.size());
}

std::int64_t peer_command(tovo_test::SimulatedAmplifierPeer &peer,
                          const std::vector<tovo_test::SimulatedAmplifier> &hosted, char command) {
    switch (command) {
    case 'r': // record from now on
        peer.clear_received();
        peer.set_recording(true);
        return 0;
    case 'n': { // stop recording; the exchanges recorded
        peer.set_recording(false);
        const std::int64_t count = live_exchanges(peer, hosted);
        peer.clear_received();
        return count;
    }
    case 't': // the next live value at the followed amplifiers
        ++live_value;
        for (int n = 1; n <= live_count; ++n) {
            if (!followed(n))
                continue;
            const MirelDeviceId id = tovo_bench::amplifier_id(n);
            peer.with_amplifier(id.word0, id.word1, [](tovo_test::SimulatedAmplifier &a) {
                a.text_replies["Dev.Pwr.Temp?1"] = std::to_string(live_value);
            });
        }
        return 0;
    case 'd': // the amplifiers not followed answer late
        for (int n = 1; n <= live_count; ++n) {
            if (followed(n))
                continue;
            const MirelDeviceId id = tovo_bench::amplifier_id(n);
            peer.with_amplifier(id.word0, id.word1, [](tovo_test::SimulatedAmplifier &a) {
                a.behaviour.delay_ms = kFarReplyDelayMs;
            });
        }
        return 0;
    case 'f': // NO LOAD on channel 4 of every live amplifier
    case 'c': // and cleared again
        for (const tovo_test::SimulatedAmplifier &hosted_one : hosted)
            peer.with_amplifier(hosted_one.word0, hosted_one.word1,
                                [&](tovo_test::SimulatedAmplifier &a) {
                                    a.monitor_words[7] = command == 'f' ? kNoLoadWord7 : 0;
                                });
        return 0;
    default:
        return -1;
    }
}

// Runs a sync of every frame in `direction` with the monitoring on, changes
// the followed amplifiers' live value once a second meanwhile, and answers
// the longest a followed row went behind its amplifier: at each look, how
// long ago the amplifier left the value the row shows (0 while it holds it).
struct lag_result {
    double worst_ms = 0;
    double sync_ms = 0;
    std::string status;
    int live_done = 0;
    bool refused_at_start = false;
};

lag_result sync_with_changing_values(orv::api &service, tovo_bench::peer_process &peer,
                                     const char *direction) {
    {
        std::lock_guard lock(events.mutex);
        events.frame_status.clear();
        events.refused_at_start = false;
    }
    orv::model sync;
    sync.set("method", "sync");
    sync.set("status", "start");
    sync.set("direction", direction);
    const double start = tovo_bench::monotonic_ms();
    const int id = service.schedule_request(std::move(sync));
    // changed_at[k]: when the value became the k-th of those set here.
    std::vector<double> changed_at;
    const int first_changed = live_value + 1;
    int &value = live_value; // the peers count alike
    double next_change = start + 1000;
    lag_result result;
    while (tovo_bench::monotonic_ms() - start < 180000) {
        const double now = tovo_bench::monotonic_ms();
        if (now >= next_change) {
            next_change += 1000;
            peer.send('t');
            ++value;
            changed_at.push_back(tovo_bench::monotonic_ms());
        }
        for (int n = 1; n <= live_count; ++n) {
            if (!followed(n))
                continue;
            const double read_at = tovo_bench::monotonic_ms();
            const std::string text = stored(service, "channels", n * 10, "temperature");
            const int shown = std::atoi(text.c_str());
            if (shown >= value || changed_at.empty())
                continue;
            // The amplifier took shown + 1 at changed_at[index].
            const int index = std::max(shown + 1 - first_changed, 0);
            result.worst_ms = std::max(result.worst_ms, read_at - changed_at[index]);
        }
        const std::string status = stored(service, "requests", id, "status");
        if (status == "done" || status == "fail") {
            result.status = status;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.sync_ms = tovo_bench::monotonic_ms() - start;
    if (result.status.empty())
        result.status = "<no end in 180 s>";
    result.live_done = live_frames_done();
    std::lock_guard lock(events.mutex);
    result.refused_at_start = events.refused_at_start;
    return result;
}

std::string make_folder() {
    char pattern[] = "/tmp/tovo-sync-bench-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    return pattern;
}

int run(int argc, char **argv) {
    if (argc > 1)
        live_count = std::max(1, std::atoi(argv[1]));
    std::vector<tovo_test::SimulatedAmplifier> amplifiers;
    for (int n = 1; n <= dead_frame(); ++n) {
        const MirelDeviceId id = tovo_bench::amplifier_id(n);
        amplifiers.push_back(tovo_test::typical_amplifier(id.word0, id.word1));
    }
    amplifiers.back().behaviour.fault = tovo_test::ReplyFault::silent;
    // Forked first, while this process has a single thread.
    const int processes = argc > 2 ? std::max(1, std::atoi(argv[2])) : kPeerProcesses;
    tovo_bench::peer_process peer(amplifiers, peer_command, processes);

    const std::string folder = make_folder();
    const tovo_bench::scratch_folder scratch(folder);
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", (folder + "/Documents").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    if (!(std::ofstream(folder + "/template_configuration_tovo.xml") << template_text).flush())
        return tovo_bench::measurement_failed("the template could not be written" +
                                              tovo_bench::free_space_note(folder));
    tovo_test::CapturedLog log; // the service logs as in the backend
    tovo_bench::require_log_written();
    orv::amp::set_network_interface(tovo_test::host_side_address);

    const double exchange_us = bare_exchange_us();

    // The devices, made as the registry makes them (each reads its parameter
    // table); the dead one's own retries are timed on a frame read alone.
    std::map<int, std::shared_ptr<orv::amp::device>> devices;
    double start = tovo_bench::monotonic_ms();
    for (int n = 1; n <= live_count; ++n)
        devices[n] = std::make_shared<orv::amp::mirel_device>(tovo_bench::amplifier_id(n));
    const double made_ms = tovo_bench::monotonic_ms() - start;
    start = tovo_bench::monotonic_ms();
    devices[dead_frame()] =
        std::make_shared<orv::amp::mirel_device>(tovo_bench::amplifier_id(dead_frame()));
    const double dead_made_ms = tovo_bench::monotonic_ms() - start;

    orv::api service;
    for (const char *name : table_names)
        service.add_generic_model(name);
    service.set_configuration_path(folder + "/configuration_tovo.xml");
    service.set_template_path(folder + "/template_configuration_tovo.xml");
    service.set_examples_path(folder + "/examples");
    service.set_version_text("bench");
    service.set_request_handlers(timed_handlers());
    orv::service_hooks hooks;
    hooks.init_monitor_fields = orv::init_monitor_fields;
    hooks.list_network_interfaces = [] {
        return std::vector<orv::network_interface_entry>{
            {tovo_test::host_side_interface, tovo_test::host_side_address}};
    };
    service.set_hooks(std::move(hooks));

    double dead_alone_ms = 0;
    {
        orv::api scratch;
        for (const char *name : {"requests", "frames", "channels"})
            scratch.add_generic_model(name);
        tovo_bench::insert_bound_frame(scratch, dead_frame());
        start = tovo_bench::monotonic_ms();
        orv::get_frame(devices[dead_frame()], tovo_bench::frame_request("get", dead_frame()),
                       scratch);
        dead_alone_ms = tovo_bench::monotonic_ms() - start;
    }

    if (!service.start(folder + "/html/"))
        return tovo_bench::measurement_failed("the service did not start");
    for (int i = 0; i < 1000 && !service.working_copy_loaded; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!service.working_copy_loaded)
        return tovo_bench::measurement_failed("the service did not load its working copy in 10 s");

    // A monitoring sync that never ends holds the monitoring off while the
    // sync "get" is timed on its own.
    orv::model hold;
    hold.set("method", "sync");
    hold.set("status", "wait");
    hold.set("direction", "get_monitor");
    service.get_generic_model("requests").insert(hold);
    const int hold_id = hold.id;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a running pass ends

    for (int n = 1; n <= dead_frame(); ++n) {
        tovo_bench::insert_bound_frame(service, n);
        std::lock_guard lock(service.devices.mutex);
        service.devices.devices[tovo_bench::device_name(n)] = {devices[n], "", "1"};
    }

    // Side by side: with the dead amplifier's frame and without it. Each
    // sync must end "done" with every live frame done; the dead frame's
    // request must have ended (it fails) when its frame is in.
    const auto judge_sync = [&](const char *which, const sync_result &result, bool with_dead) {
        std::string problem =
            sync_problem(which, result.status, result.refused_at_start, result.live_done, folder);
        if (problem.empty() && with_dead && result.dead_ms <= 0)
            problem = std::string(which) + " never ended the dead frame's request";
        if (!problem.empty())
            throw std::runtime_error(problem);
    };
    judge_sync("the first sync \"get\"", run_sync_get(service), true); // fills the rows
    std::vector<double> with_total, with_live, with_dead, without_total, without_live, replayed;
    std::vector<sync_result> with_results;
    std::int64_t exchanges = 0;
    const double peer_cpu_start = peer.cpu_ms();
    const double own_cpu_start = tovo_bench::process_cpu_ms();
    const double rounds_start = tovo_bench::monotonic_ms();
    for (int round = 0; round < kRounds; ++round) {
        set_excluded(service, dead_frame(), false);
        peer.send('r');
        const sync_result with = run_sync_get(service);
        exchanges = peer.send('n');
        judge_sync("a sync \"get\" with the dead frame", with, true);
        with_results.push_back(with);
        with_total.push_back(with.total_ms);
        with_live.push_back(with.latest_live_ms);
        with_dead.push_back(with.dead_ms);
        replayed.push_back(bare_replay_ms(exchanges));
        set_excluded(service, dead_frame(), true);
        const sync_result without = run_sync_get(service);
        judge_sync("a sync \"get\" without the dead frame", without, false);
        without_total.push_back(without.total_ms);
        without_live.push_back(without.latest_live_ms);
    }
    set_excluded(service, dead_frame(), false);
    const double rounds_ms = tovo_bench::monotonic_ms() - rounds_start;
    const double peer_busy = (peer.cpu_ms() - peer_cpu_start) / rounds_ms;
    const double own_busy = (tovo_bench::process_cpu_ms() - own_cpu_start) / rounds_ms;

    const double spread_ms = static_cast<double>(exchanges) * exchange_us / 1000.0 / 8.0;
    // Eight threads never overlap perfectly on a real machine: the bound is
    // set by the same exchanges made bare by eight threads in this run.
    const double replay_ms = tovo_bench::median(replayed);
    const double bound_ms = 1.3 * replay_ms + dead_alone_ms;
    const double total = tovo_bench::median(with_total);
    const double live = tovo_bench::median(with_live);
    const double live_without = tovo_bench::median(without_live);
    std::printf("sync \"get\" of %d frames (%d live Mirel amplifiers answering at once, 1 that "
                "never answers), median of %d:\n",
                dead_frame(), live_count, kRounds);
    std::printf("  %d devices made in %.0f ms; the dead one in %.0f ms; its get_frame alone "
                "%.0f ms\n",
                live_count, made_ms, dead_made_ms, dead_alone_ms);
    std::printf("  exchanges with the live amplifiers  %6lld   one bare exchange %.1f us\n",
                static_cast<long long>(exchanges), exchange_us);
    std::printf("  exchanges x one exchange / 8      %8.1f ms (if eight threads overlapped "
                "perfectly)\n",
                spread_ms);
    std::printf("  the same exchanges made bare by eight threads %8.1f ms\n", replay_ms);
    std::printf("  bound: 1.3 x that + the dead one's retries %8.1f ms\n", bound_ms);
    tovo_bench::require_log_written();
    tovo_bench::verdicts verdicts;
    const tovo_bench::target within_bound{tovo_bench::bound::at_most, 1};
    std::printf("  sync \"get\" to its end              %8.1f ms   ratio to bound %s; "
                "outcome \"%s\", %d of %d live frames done\n",
                total, verdicts.judge(within_bound, total / bound_ms, 2).c_str(),
                with_results.back().status.c_str(), with_results.back().live_done, live_count);
    std::printf("  last live frame request ended    %8.1f ms   ratio to 1.3 x bare replay %s\n",
                live, verdicts.judge(within_bound, live / (1.3 * replay_ms), 2).c_str());
    std::printf("  the same without the dead frame  %8.1f ms   (sync to its end %.1f ms); "
                "with/without %.2f\n",
                live_without, tovo_bench::median(without_total), live / live_without);
    std::printf("  the dead frame request ended     %8.1f ms\n", tovo_bench::median(with_dead));
    std::printf("  during the syncs the backend kept %.2f cores busy, the simulated amplifiers "
                "(%d processes) %.2f\n",
                own_busy, processes, peer_busy);

    // Monitoring: let it run, change every live amplifier midway, and see
    // when each frame's rows show the change.
    {
        std::lock_guard lock(events.mutex);
        events.monitor_ended.clear();
        events.monitor_failures = 0;
    }
    const double cpu_start = tovo_bench::process_cpu_ms();
    const double monitor_start = tovo_bench::monotonic_ms();
    service.get_generic_model("requests").erase(hold_id);
    bool faulted = false;
    double fault_at = 0;
    std::map<int, double> seen_at;
    while (tovo_bench::monotonic_ms() - monitor_start < kMonitorWindowMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double now = tovo_bench::monotonic_ms();
        if (!faulted && now - monitor_start >= kFaultAtMs) {
            peer.send('f');
            fault_at = tovo_bench::monotonic_ms();
            faulted = true;
        }
        if (!faulted)
            continue;
        for (int n = 1; n <= live_count; ++n)
            if (!seen_at.count(n) &&
                stored(service, "channels", n * 10 + 3, "mon_load_reason") == "NO LOAD")
                seen_at[n] = now;
    }
    const double window_ms = tovo_bench::monotonic_ms() - monitor_start;
    const double cpu_ms = tovo_bench::process_cpu_ms() - cpu_start;
    std::map<int, std::vector<double>> window_passes;
    int monitor_failures = 0;
    {
        std::lock_guard lock(events.mutex);
        window_passes = events.monitor_ended;
        monitor_failures = events.monitor_failures;
    }
    // A live amplifier that left a pass unanswered did not answer at once,
    // as every simulated one does: the passes timed something else.
    if (monitor_failures)
        return tovo_bench::measurement_failed(std::to_string(monitor_failures) +
                                              " monitor passes of live frames failed");

    // Monitoring while the syncs run: the followed rows first show the
    // starting value, then the value changes once a second during each sync.
    peer.send('t');
    live_value = kFirstLiveValue;
    const double follow_start = tovo_bench::monotonic_ms();
    bool all_shown = false;
    while (!all_shown && tovo_bench::monotonic_ms() - follow_start < 20000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        all_shown = true;
        for (int n = 1; n <= live_count; ++n)
            if (followed(n) &&
                stored(service, "channels", n * 10, "temperature") != std::to_string(live_value))
                all_shown = false;
    }
    if (!all_shown)
        return tovo_bench::measurement_failed(
            "the followed rows did not show their amplifiers' value within 20 s");
    peer.send('d');
    const lag_result during_get = sync_with_changing_values(service, peer, "get");
    const lag_result during_put = sync_with_changing_values(service, peer, "put");
    service.stop();
    peer.send('c');
    for (const auto &[which, result] :
         {std::pair{"the sync \"get\" with changing values", &during_get},
          std::pair{"the sync \"put\" with changing values", &during_put}})
        if (const std::string problem = sync_problem(
                which, result->status, result->refused_at_start, result->live_done, folder);
            !problem.empty())
            return tovo_bench::measurement_failed(problem);

    // Freshness: the longest stretch a live frame went without a finished
    // pass, from the first pass on.
    double longest_gap = 0;
    double mean_passes = 0;
    int never = 0;
    {
        for (int n = 1; n <= live_count; ++n) {
            const std::vector<double> &ends = window_passes[n];
            if (ends.empty()) {
                ++never;
                continue;
            }
            mean_passes += static_cast<double>(ends.size()) / live_count;
            for (std::size_t i = 1; i < ends.size(); ++i)
                longest_gap = std::max(longest_gap, ends[i] - ends[i - 1]);
            longest_gap = std::max(longest_gap, monitor_start + window_ms - ends.back());
        }
    }
    double latest_seen = 0;
    for (const auto &[frame, at] : seen_at)
        latest_seen = std::max(latest_seen, at - fault_at);
    std::printf("monitoring of the %d live frames (and the dead one) for %.0f s:\n", live_count,
                window_ms / 1000);
    std::printf("  passes per live frame %.1f; frames never monitored %d\n", mean_passes, never);
    // A frame never monitored went the whole window without a pass; a change
    // never shown was not shown until the window's end.
    if (never)
        longest_gap = std::max(longest_gap, window_ms);
    if (static_cast<int>(seen_at.size()) != live_count)
        latest_seen = std::max(latest_seen, monitor_start + window_ms - fault_at);
    const tovo_bench::target freshness{tovo_bench::bound::at_most, 2000, " ms"};
    std::printf("  longest time a live frame went without a finished pass %s\n",
                verdicts.judge(freshness, longest_gap, 0).c_str());
    std::printf("  a change at every amplifier shown in %d of %d frames' rows; the last after %s\n",
                static_cast<int>(seen_at.size()), live_count,
                verdicts.judge(freshness, latest_seen, 0).c_str());
    std::printf("  CPU of the whole backend while monitoring: %.2f%% of one core\n",
                cpu_ms / window_ms * 100.0);
    int followed_count = 0;
    for (int n = 1; n <= live_count; ++n)
        followed_count += followed(n);
    std::printf("monitoring while syncs of every frame run, a live value of %d amplifiers changed "
                "once a second (the other amplifiers answering %d ms late):\n",
                followed_count, kFarReplyDelayMs);
    // A pass a second and a moment for the row: two seconds at most.
    const tovo_bench::target lag_target{tovo_bench::bound::at_most, 2000, " ms"};
    const std::pair<const char *, const lag_result *> syncs[] = {{"get", &during_get},
                                                                 {"put", &during_put}};
    for (const auto &[name, result] : syncs)
        std::printf("  during the sync \"%s\" (%.0f ms, outcome \"%s\"): a row behind its "
                    "amplifier by at most %s\n",
                    name, result->sync_ms, result->status.c_str(),
                    verdicts.judge(lag_target, result->worst_ms, 0).c_str());
    tovo_bench::require_log_written();
    return verdicts.finish();
}

} // namespace

int main(int argc, char **argv) {
    tovo_bench::require_isolation();
    return tovo_bench::run_guarded([&] { return run(argc, argv); });
}
