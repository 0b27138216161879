// web_memory_bench DIST_FOLDER: what the backend keeps of large bodies and
// page messages once they are answered, against the same backend idle.
//
//   build/tests/isolated_run build/bench/web/web_memory_bench build/dist
//
// Starts the backend from DIST_FOLDER and reads its resident memory
// (VmRSS) idle, after 40 parallel 4 MiB bodies that are read, parsed and
// refused, after a page's 64 MiB message, and after a 1,500-amplifier
// project imported as the page does, once and 20 times in a row. Prints what
// each held beyond the idle backend, and what the 20 imports held against
// the first, and judges each against its target; a measurement that failed
// (the backend down, a body or an import not answered as expected) exits 1.
// Everything runs inside the namespace isolated_run makes; it refuses to run
// anywhere else.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/backend_end.h"
#include "bench/support/isolation.h"
#include "bench/support/scratch_folder.h"
#include "bench/support/target.h"
#include "tests/support/backend_process.h"
#include "tests/web/large_project.h"
#include "tests/web/web_client.h"

namespace {

using namespace std::chrono_literals;
using tovo_test::request;

// Unless the command line names others (smaller runs, e.g. to try a change).
int parallel_bodies = 40;
constexpr std::size_t body_size = 4u << 20;
// What is measured here is memory, not time: a body that takes seconds to be
// read and refused on a machine busy elsewhere still counts; only one that
// is never answered fails the run.
constexpr auto body_timeout = std::chrono::seconds(120);
constexpr std::size_t page_message_size = 64u << 20;
int project_amplifiers = 1500;
constexpr int repeated_imports = 20;

// Targets: what a load may leave held once it has been answered. The bodies
// leave at most what one body costs while it is parsed; the page message,
// which nothing keeps, next to nothing.
const tovo_bench::target bodies_target{tovo_bench::bound::at_most, 64, " MiB"};
const tovo_bench::target page_message_target{tovo_bench::bound::at_most, 16, " MiB"};
// Imports of one project one after another hold what one does: whatever they
// parsed is given back.
const tovo_bench::target repeated_imports_target{tovo_bench::bound::at_most, 1.5, " times"};

// The backend's resident and peak memory, in MiB.
struct memory {
    double resident = 0;
    double peak = 0;
};

// Throws when the backend has ended: a reading of a process that is gone
// reads nothing, and nothing held would pass for a figure.
memory memory_of(tovo_test::backend_process &backend) {
    std::ifstream status("/proc/" + std::to_string(backend.pid()) + "/status");
    memory m;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            m.resident = std::stod(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0)
            m.peak = std::stod(line.substr(6)) / 1024;
    }
    if (!backend.running() || m.resident <= 0)
        throw std::runtime_error("the backend has ended; its memory could not be read");
    return m;
}

// Lets the allocator and civetweb's workers settle before a reading.
memory settled_memory_of(tovo_test::backend_process &backend) {
    std::this_thread::sleep_for(2s);
    return memory_of(backend);
}

// A body the route reads and parses whole, then refuses: nothing of it is
// stored, so whatever stays held afterwards is the reading's own.
std::string refused_body(std::size_t size) {
    const std::string head = "{\"a.b\":\"";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

int run() {
    tovo_test::backend_process backend;
    backend.start();
    // What failed, led by the backend's end when that is why.
    const auto failed = [&backend](const std::string &why) {
        return tovo_bench::measurement_failed(tovo_bench::with_backend_end(backend, why));
    };
    if (!backend.wait_until_ready() || !tovo_test::wait_for_web_port() ||
        !tovo_test::wait_for_working_copy()) {
        return failed("the backend did not come up");
    }
    const pid_t pid = backend.pid();
    const memory idle = settled_memory_of(backend);
    std::printf("idle backend: %.1f MiB resident\n\n", idle.resident);

    // Bodies read side by side.
    std::vector<std::thread> senders;
    std::vector<int> statuses(parallel_bodies);
    const std::string body = refused_body(body_size);
    for (int i = 0; i < parallel_bodies; ++i)
        senders.emplace_back(
            [&, i] { statuses[i] = request("POST", "/speakers", body, {}, body_timeout).status; });
    for (auto &sender : senders)
        sender.join();
    std::map<int, int> answers; // how many bodies each status answered
    for (const int status : statuses)
        ++answers[status];
    if (answers[400] != parallel_bodies) {
        std::string others;
        for (const auto &[status, count] : answers)
            if (status != 400 && count)
                others += " " + std::to_string(count) + " x " + std::to_string(status);
        return failed("only " + std::to_string(answers[400]) + " of " +
                      std::to_string(parallel_bodies) +
                      " bodies were read and refused (400); the others were answered" + others +
                      " (0: no answer)");
    }
    tovo_bench::verdicts verdicts;
    const memory after_bodies = settled_memory_of(backend);
    std::printf("%d parallel bodies of %zu MiB, each read, parsed and answered 400: peak %.1f "
                "MiB\nheld afterwards beyond the idle backend: %s\n",
                parallel_bodies, body_size >> 20, after_bodies.peak,
                verdicts.judge(bodies_target, after_bodies.resident - idle.resident, 1).c_str());

    // One page message far over what a page may send. civetweb holds a
    // frame whole before any callback sees it, so its peak is civetweb's.
    if (!(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5").flush())
        return failed("the backend's peak memory could not be reset");
    {
        tovo_test::websocket_client page;
        if (!page.wait_for("new front end connected"))
            return failed("no page could open");
        page.send_frame(std::string(page_message_size, 'x'));
        if (!page.wait_closed(30s))
            return failed("the page that sent " + std::to_string(page_message_size >> 20) +
                          " MiB was not closed");
        std::printf("\npage message of %zu MiB: closed with code %d\n", page_message_size >> 20,
                    page.close_code().value_or(-1));
    }
    const memory after_message = settled_memory_of(backend);
    std::printf(
        "peak while it arrived: %.1f MiB; held afterwards: %s\n", after_message.peak,
        verdicts.judge(page_message_target, after_message.resident - after_bodies.resident, 1)
            .c_str());

    // A large project, imported through a request row as the page does, and
    // then again and again.
    const std::string project = tovo_test::large_project(project_amplifiers);
    const auto started = std::chrono::steady_clock::now();
    // A failed import (e.g. its file could not be saved) says so in its
    // request row; the room on the disk is worth saying only while the
    // backend runs.
    const auto import_failure = [&](const std::string &which, const std::string &outcome) {
        const std::string why =
            which + " of " + std::to_string(project_amplifiers) + " amplifiers ended: " + outcome;
        return tovo_bench::backend_end(backend).empty()
                   ? tovo_bench::measurement_failed(why +
                                                    tovo_bench::free_space_note(backend.folder()))
                   : failed(why);
    };
    const auto running = [&backend] { return backend.running(); };
    if (const std::string outcome = tovo_test::import_project(project, 300s, running);
        outcome != "done")
        return import_failure("the import", outcome);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const memory after_import = settled_memory_of(backend);
    std::printf("\nimport of %d amplifiers (%.1f MB) done in %.1f s; the backend then holds "
                "%.1f MiB with the project\n",
                project_amplifiers, project.size() / 1e6, seconds, after_import.resident);
    for (int i = 1; i < repeated_imports; ++i)
        if (const std::string outcome = tovo_test::import_project(project, 300s, running);
            outcome != "done")
            return import_failure("import " + std::to_string(i + 1), outcome);
    const memory after_imports = settled_memory_of(backend);
    const double growth = after_imports.resident / after_import.resident;
    std::printf("after %d imports of it: %.1f MiB, %.2f times as much as after the first %s\n",
                repeated_imports, after_imports.resident, growth,
                verdicts.judge(repeated_imports_target, growth, 2).c_str());
    backend.stop();
    return verdicts.finish();
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4 || (argc > 2 && std::atoi(argv[2]) < 1) ||
        (argc > 3 && std::atoi(argv[3]) < 1)) {
        std::fprintf(stderr, "usage: web_memory_bench DIST_FOLDER [parallel bodies, default 40] "
                             "[amplifiers of the project, default 1500] (run it through "
                             "isolated_run)\n");
        return 2;
    }
    if (argc > 2)
        parallel_bodies = std::atoi(argv[2]);
    if (argc > 3)
        project_amplifiers = std::atoi(argv[3]);
    // Each figure goes out as it is measured, also into a file or a pipe: a
    // run watched from outside shows how far it got.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    tovo_bench::require_isolation();
    ::setenv("TOVO_DIST_DIR", argv[1], 1);
    return tovo_bench::run_guarded(run);
}
