// web_bench DIST_FOLDER: the web API against nginx, side by side in one run.
//
//   build/tests/isolated_run build/bench/web/web_bench build/dist
//
// Starts the backend from a copy of DIST_FOLDER, enters the data core
// benchmark's project of 1000 frames (4000 channels) through the table
// routes, and has nginx serve the very bytes the backend
// answers. wrk loads both in turn; then ten subscribed pages time how long a
// PUT takes to reach each page's websocket. Prints the figures and ratios.
// Everything runs inside the namespace isolated_run makes; it refuses to run
// anywhere else.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/network_namespace.h"
#include "tests/web/web_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovo_test::request;

constexpr int frame_count = 1000;
constexpr int pages = 10;
constexpr int changes = 300;
constexpr const char *wrk_duration = "4s";

pid_t spawn(const std::vector<std::string> &argv, const std::string &folder,
            const std::string &output) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!folder.empty() && ::chdir(folder.c_str()) != 0)
            ::_exit(127);
        std::freopen(output.c_str(), "w", stdout);
        std::freopen(output.c_str(), "a", stderr);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

std::string run_output(const std::string &command) {
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

double wrk_requests_per_second(const std::string &url) {
    const std::string out =
        run_output(std::string("wrk -t4 -c32 -d") + wrk_duration + " " + url + " 2>&1");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) {
        std::fprintf(stderr, "wrk gave no figure for %s:\n%s\n", url.c_str(), out.c_str());
        return 0;
    }
    return std::stod(m[1].str());
}

void write_file(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string nginx_config(const fs::path &root, const fs::path &prefix, bool keep_alive) {
    return "daemon off;\nworker_processes 4;\npid " + (prefix / "nginx.pid").string() +
           ";\nerror_log " + (prefix / "error.log").string() +
           ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  default_type "
           "application/json;\n"
           "  keepalive_timeout " +
           (keep_alive ? "65" : "0") + ";\n  client_body_temp_path " + prefix.string() +
           "/tmp;\n  proxy_temp_path " + prefix.string() + "/tmp;\n  fastcgi_temp_path " +
           prefix.string() + "/tmp;\n  uwsgi_temp_path " + prefix.string() +
           "/tmp;\n  scgi_temp_path " + prefix.string() +
           "/tmp;\n  server {\n    listen 127.0.0.1:8081;\n    root " + root.string() +
           ";\n  }\n}\n";
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index =
        std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
    return values[index];
}

// A JSON object of text members.
std::string json_object(const std::vector<std::pair<std::string, std::string>> &members) {
    std::string out = "{";
    for (const auto &[name, value] : members) {
        if (out.size() > 1)
            out += ',';
        out += "\"" + name + "\":\"" + value + "\"";
    }
    return out + "}";
}

std::string device_name(int n) {
    char text[24];
    std::snprintf(text, sizeof text, "%08x:%08x", 0x4d52u, static_cast<unsigned>(n) * 2654435761u);
    return text;
}

// The project of the data core benchmark (every frame associated, monitored
// and calibrated), entered through the table routes as a page would.
bool post_project(int frames) {
    int channel_id = 1;
    for (int f = 1; f <= frames; ++f) {
        const std::string device = device_name(f);
        const std::string frame_name =
            "Amp " + std::to_string(f) + " \\/ rack " + std::to_string(f / 12 + 1);
        const std::string type = f % 10 == 0 ? "tesira" : "mirel";
        std::string channel_ids;
        for (int c = 0; c < 4; ++c, ++channel_id) {
            const auto reply =
                request("POST", "/channels",
                        json_object({{"id", std::to_string(channel_id)},
                                     {"frame_id", std::to_string(f)},
                                     {"frame_name", frame_name},
                                     {"device_id", device},
                                     {"name", std::string(1, "LRSF"[c])},
                                     {"frame_type", type},
                                     {"gain", std::to_string(20.5f + static_cast<float>(c))},
                                     {"sensitivity", std::to_string(173 + 10 * c)},
                                     {"flexi_desired_vpl", "60.000000"},
                                     {"attenuation", "-3.500000"},
                                     {"mute", "false"},
                                     {"zone", "Zone " + std::to_string(f % 20)},
                                     {"synced", "true"},
                                     {"last_calibrated", "2026-12-01T10:00:00"},
                                     {"t1_frequency", "10"},
                                     {"t2_frequency", "24000"},
                                     {"t1_amplitude", "0.06"},
                                     {"t2_amplitude", "0.06"},
                                     {"t1_cable_resistance", "0.35"},
                                     {"t1_factor", "1.021000"},
                                     {"t2_factor", "0.987000"},
                                     {"mon_network_status", "ok"},
                                     {"mon_frame_status", "ok"},
                                     {"mon_amp_status", "ok"},
                                     {"mon_signal_status", "ok"},
                                     {"mon_load_status", "ok"},
                                     {"mon_frame_reason", ""},
                                     {"mon_amp_reason", ""},
                                     {"mon_signal_reason", ""},
                                     {"mon_load_reason", ""},
                                     {"temperature", "40.750000"}}));
            if (reply.status != 200)
                return false;
            channel_ids += (c == 0 ? "" : " ") + std::to_string(channel_id);
        }
        const auto reply =
            request("POST", "/frames",
                    json_object({{"id", std::to_string(f)},
                                 {"name", frame_name},
                                 {"frame_type", type},
                                 {"model", std::to_string(f % 6 + 3)},
                                 {"room", "Level " + std::to_string(f % 7)},
                                 {"rack", "R" + std::to_string(f / 12 + 1)},
                                 {"position", std::to_string(f % 12)},
                                 {"accessory_card", f % 10 == 0 ? "Dante" : ""},
                                 {"audio_failover", "false"},
                                 {"device_id", device},
                                 {"serial_number", std::to_string(1900000 + f)},
                                 {"module_class", "1"},
                                 {"synced", "true"},
                                 {"server_address", f % 10 == 0 ? "198.51.100.10" : ""},
                                 {"__origin__", "discovery"},
                                 {"channel_names", "L R Sub Fill"},
                                 {"mon_network_status", "ok"},
                                 {"mon_dirty_status", "ok"},
                                 {"mon_frame_status", "ok"},
                                 {"mon_chs_signal_status", "ok"},
                                 {"mon_chs_load_status", "ok"},
                                 {"mon_chs_amp_status", "ok"},
                                 {"mon_frame_reason", ""},
                                 {"mon_chs_signal_reason", ""},
                                 {"mon_chs_load_reason", ""},
                                 {"mon_chs_amp_reason", ""},
                                 {"temperature_psm", "41.500000"},
                                 {"temperature_slot", "38.250000"},
                                 {"channels", channel_ids}}));
        if (reply.status != 200)
            return false;
    }
    return true;
}

struct stopper {
    pid_t pid;
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~stopper() { stop(); }
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: web_bench DIST_FOLDER (run it through isolated_run)\n");
        return 2;
    }
    if (const std::string problem = tovo_test::isolation_problem(); !problem.empty()) {
        std::fprintf(stderr, "refusing to run outside an isolated namespace: %s\n",
                     problem.c_str());
        return 2;
    }
    const fs::path work =
        fs::temp_directory_path() / ("tovo-web-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "home");
    fs::copy(argv[1], work / "dist", fs::copy_options::recursive);
    ::setenv("HOME", (work / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work / "home/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work / "home/config").c_str(), 1);

    stopper backend{spawn({(work / "dist/main").string()}, (work / "dist").string(),
                          (work / "main.out").string())};
    if (!tovo_test::wait_for_web_port(20s)) {
        std::fprintf(stderr, "the backend did not answer\n");
        return 1;
    }
    // Changes are refused ("loading") until the working copy has loaded.
    const auto load_deadline = std::chrono::steady_clock::now() + 20s;
    while (request("GET", "/requests").body.find("load_working_copy") != std::string::npos &&
           std::chrono::steady_clock::now() < load_deadline)
        std::this_thread::sleep_for(20ms);
    if (!post_project(frame_count)) {
        std::fprintf(stderr, "the project could not be entered\n");
        return 1;
    }
    const std::string frame_id = "1";

    // nginx serves the identical bytes.
    const fs::path root = work / "www";
    fs::create_directories(root);
    fs::create_directories(work / "nginx/tmp");
    const auto version = request("GET", "/api/version/");
    const auto channels = request("GET", "/channels");
    write_file(root / "version.json", version.body);
    write_file(root / "channels.json", channels.body);
    std::printf("bodies: /api/version/ %zu bytes, /channels %zu bytes (%d frames)\n",
                version.body.size(), channels.body.size(), frame_count);

    struct figure {
        const char *what;
        double ours, nginx_closing, nginx_keep_alive;
        double target;
    };
    std::vector<figure> figures = {{"GET /api/version/", 0, 0, 0, 0.5},
                                   {"GET /channels", 0, 0, 0, 0.25}};
    figures[0].ours = wrk_requests_per_second("http://127.0.0.1:8080/api/version/");
    figures[1].ours = wrk_requests_per_second("http://127.0.0.1:8080/channels");
    for (const bool keep_alive : {false, true}) {
        write_file(work / "nginx/nginx.conf", nginx_config(root, work / "nginx", keep_alive));
        stopper nginx{spawn({"/usr/sbin/nginx", "-c", (work / "nginx/nginx.conf").string(), "-p",
                             (work / "nginx").string()},
                            "", (work / "nginx/out.log").string())};
        std::this_thread::sleep_for(300ms);
        (keep_alive ? figures[0].nginx_keep_alive : figures[0].nginx_closing) =
            wrk_requests_per_second("http://127.0.0.1:8081/version.json");
        (keep_alive ? figures[1].nginx_keep_alive : figures[1].nginx_closing) =
            wrk_requests_per_second("http://127.0.0.1:8081/channels.json");
    }
    std::printf("\n%-20s %12s %14s %16s %10s %12s %8s\n", "requests/s", "backend", "nginx (close)",
                "nginx (keep-alive)", "ratio", "ratio (k-a)", "target");
    for (const auto &f : figures)
        std::printf("%-20s %12.0f %14.0f %16.0f %10.2f %12.2f %8.2f %s\n", f.what, f.ours,
                    f.nginx_closing, f.nginx_keep_alive, f.ours / f.nginx_closing,
                    f.ours / f.nginx_keep_alive, f.target,
                    f.ours / f.nginx_closing >= f.target ? "ok" : "BELOW TARGET");

    // Ten pages subscribed to one frame; each PUT must reach all of them.
    std::vector<std::unique_ptr<tovo_test::websocket_client>> clients;
    for (int i = 0; i < pages; ++i) {
        clients.push_back(std::make_unique<tovo_test::websocket_client>());
        if (!clients.back()->connected()) {
            std::fprintf(stderr, "page %d could not connect\n", i);
            return 1;
        }
    }
    request("POST", "/api/subscribe/", "{\"type\":\"frames\",\"id\":\"" + frame_id + "\"}");
    for (auto &client : clients)
        while (client->next_text(300ms)) {
        } // announcements of the other pages
    std::vector<double> latencies_ms;
    for (int i = 0; i < changes; ++i) {
        const std::string name = "n" + std::to_string(i);
        const auto start = std::chrono::steady_clock::now();
        request("PUT", "/frames/" + frame_id,
                "{\"id\":\"" + frame_id + "\",\"name\":\"" + name + "\"}");
        for (auto &client : clients) {
            const auto text = client->wait_for("application/json", 5s, true);
            const auto end = std::chrono::steady_clock::now();
            if (!text || text->find("\"name\":\"" + name + "\"") == std::string::npos) {
                std::fprintf(stderr, "a page missed change %d\n", i);
                return 1;
            }
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
    }
    const double p50 = percentile(latencies_ms, 0.50), p99 = percentile(latencies_ms, 0.99);
    std::printf("\nPUT to websocket, %d pages x %d changes: p50 %.3f ms (target < 2) %s, p99 %.3f "
                "ms (target < 10) %s\n",
                pages, changes, p50, p50 < 2 ? "ok" : "ABOVE TARGET", p99,
                p99 < 10 ? "ok" : "ABOVE TARGET");

    clients.clear();
    backend.stop();
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
