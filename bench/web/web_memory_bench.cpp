// web_memory_bench DIST_FOLDER: what the backend keeps of large bodies and
// page messages once they are answered, against the same backend idle.
//
//   build/tests/isolated_run build/bench/web/web_memory_bench build/dist
//
// Starts the backend from DIST_FOLDER and reads its resident memory
// (VmRSS) idle, after 40 parallel 4 MiB bodies that are read, parsed and
// refused, after a page's 64 MiB message, and after a 1,500-amplifier
// project imported as the page does. Prints what each held beyond the idle
// backend and says met / missed for each target. Everything runs inside the
// namespace isolated_run makes; it refuses to run anywhere else.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/backend_process.h"
#include "tests/support/network_namespace.h"
#include "tests/web/web_client.h"

namespace {

using namespace std::chrono_literals;
using tovo_test::request;

constexpr int parallel_bodies = 40;
constexpr std::size_t body_size = 4u << 20;
constexpr std::size_t page_message_size = 64u << 20;
constexpr int project_amplifiers = 1500;

// Targets: what a load may leave held once it has been answered.
constexpr double bodies_target_mib = 64;
constexpr double page_message_target_mib = 16;

// The backend's resident and peak memory, in MiB.
struct memory {
    double resident = 0;
    double peak = 0;
};

memory memory_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    memory m;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            m.resident = std::stod(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0)
            m.peak = std::stod(line.substr(6)) / 1024;
    }
    return m;
}

// Lets the allocator and civetweb's workers settle before a reading.
memory settled_memory_of(pid_t pid) {
    std::this_thread::sleep_for(2s);
    return memory_of(pid);
}

// A body the route reads and parses whole, then refuses: nothing of it is
// stored, so whatever stays held afterwards is the reading's own.
std::string refused_body(std::size_t size) {
    const std::string head = "{\"a.b\":\"";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

std::string large_project(int amplifiers) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration><settings><setting>"
           "<id>1</id></setting></settings><frames>";
    const auto attributes = [&out](int row) {
        for (int a = 0; a < 48; ++a)
            out << "<parameter_" << a << ">value " << a << " of row " << row << "</parameter_" << a
                << ">";
    };
    for (int f = 1; f <= amplifiers; ++f) {
        out << "<frame><id>" << f << "</id><name>amplifier " << f << "</name>";
        attributes(f);
        out << "</frame>";
    }
    out << "</frames><channels>";
    for (int c = 1; c <= 4 * amplifiers; ++c) {
        out << "<channel><id>" << c << "</id><frame_id>" << (c - 1) / 4 + 1 << "</frame_id>";
        attributes(c);
        out << "</channel>";
    }
    out << "</channels></configuration>";
    return out.str();
}

std::string json_text(const std::string &text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

void report(const char *what, double held, double target) {
    std::printf("%-44s %10.1f MiB held   target <= %5.0f MiB: %s\n", what, held, target,
                held <= target ? "met" : "missed");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: web_memory_bench DIST_FOLDER (run it through isolated_run)\n");
        return 2;
    }
    if (const std::string problem = tovo_test::isolation_problem(); !problem.empty()) {
        std::fprintf(stderr, "refusing to run outside an isolated namespace: %s\n",
                     problem.c_str());
        return 2;
    }
    ::setenv("TOVO_DIST_DIR", argv[1], 1);
    tovo_test::backend_process backend;
    backend.start();
    if (!backend.wait_until_ready() || !tovo_test::wait_for_web_port() ||
        !tovo_test::wait_for_working_copy()) {
        std::fprintf(stderr, "the backend did not come up\n");
        return 1;
    }
    const pid_t pid = backend.pid();
    const memory idle = settled_memory_of(pid);
    std::printf("idle backend: %.1f MiB resident\n\n", idle.resident);

    // Bodies read side by side.
    std::vector<std::thread> senders;
    std::vector<int> statuses(parallel_bodies);
    const std::string body = refused_body(body_size);
    for (int i = 0; i < parallel_bodies; ++i)
        senders.emplace_back([&, i] { statuses[i] = request("POST", "/speakers", body).status; });
    for (auto &sender : senders)
        sender.join();
    int refused = 0;
    for (const int status : statuses)
        refused += status == 400 ? 1 : 0;
    const memory after_bodies = settled_memory_of(pid);
    std::printf("%d parallel bodies of %zu MiB: %d answered 400, peak %.1f MiB\n", parallel_bodies,
                body_size >> 20, refused, after_bodies.peak);
    report("held after the bodies", after_bodies.resident - idle.resident, bodies_target_mib);

    // One page message far over what a page may send. civetweb holds a
    // frame whole before any callback sees it, so its peak is civetweb's.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; // resets the peak
    {
        tovo_test::websocket_client page;
        if (!page.wait_for("new front end connected")) {
            std::fprintf(stderr, "no page could open\n");
            return 1;
        }
        page.send_frame(std::string(page_message_size, 'x'));
        page.wait_closed(30s);
        std::printf("\npage message of %zu MiB: %s (close code %d)\n", page_message_size >> 20,
                    page.closed() ? "closed" : "still open", page.close_code().value_or(-1));
    }
    const memory after_message = settled_memory_of(pid);
    std::printf("peak while it arrived: %.1f MiB\n", after_message.peak);
    report("held after the page message", after_message.resident - after_bodies.resident,
           page_message_target_mib);

    // A large project, imported as the page does.
    const std::string project = large_project(project_amplifiers);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = request(
        "POST", "/requests", "{\"method\":\"import_config\",\"data\":" + json_text(project) + "}");
    bool imported = false;
    while (reply.status == 200 && !imported && std::chrono::steady_clock::now() - started < 300s) {
        imported = request("GET", "/frames/" + std::to_string(project_amplifiers)).status == 200;
        if (!imported)
            std::this_thread::sleep_for(100ms);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const memory after_import = settled_memory_of(pid);
    std::printf("\nimport of %d amplifiers (%.1f MB): answered %d, %s in %.1f s, %.1f MiB "
                "resident\n",
                project_amplifiers, project.size() / 1e6, reply.status,
                imported ? "listed" : "NOT listed", seconds, after_import.resident);
    backend.stop();
    return 0;
}
