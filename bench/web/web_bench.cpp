// web_bench DIST_FOLDER: the web API against nginx, side by side in one run.
//
//   build/tests/isolated_run build/bench/web/web_bench build/dist
//
// Starts the backend from a copy of DIST_FOLDER, fills it with a project of
// 1000 frames (4000 channels), and nginx serving the very bytes the backend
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
#include <thread>
#include <string>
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
constexpr const char* wrk_duration = "4s";

pid_t spawn(const std::vector<std::string>& argv, const std::string& folder, const std::string& output) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(127);
        std::freopen(output.c_str(), "w", stdout);
        std::freopen(output.c_str(), "a", stderr);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

std::string run_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

double wrk_requests_per_second(const std::string& url) {
    const std::string out = run_output(std::string("wrk -t4 -c32 -d") + wrk_duration + " " + url + " 2>&1");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) {
        std::fprintf(stderr, "wrk gave no figure for %s:\n%s\n", url.c_str(), out.c_str());
        return 0;
    }
    return std::stod(m[1].str());
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string nginx_config(const fs::path& root, const fs::path& prefix, bool keep_alive) {
    return "daemon off;\nworker_processes 4;\npid " + (prefix / "nginx.pid").string() +
           ";\nerror_log " + (prefix / "error.log").string() +
           ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  default_type application/json;\n"
           "  keepalive_timeout " + (keep_alive ? "65" : "0") +
           ";\n  client_body_temp_path " + prefix.string() + "/tmp;\n  proxy_temp_path " + prefix.string() +
           "/tmp;\n  fastcgi_temp_path " + prefix.string() + "/tmp;\n  uwsgi_temp_path " + prefix.string() +
           "/tmp;\n  scgi_temp_path " + prefix.string() + "/tmp;\n  server {\n    listen 127.0.0.1:8081;\n    root " +
           root.string() + ";\n  }\n}\n";
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
    return values[index];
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: web_bench DIST_FOLDER (run it through isolated_run)\n");
        return 2;
    }
    if (const std::string problem = tovo_test::isolation_problem(); !problem.empty()) {
        std::fprintf(stderr, "refusing to run outside an isolated namespace: %s\n", problem.c_str());
        return 2;
    }
    const fs::path work = fs::temp_directory_path() / ("tovo-web-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "home");
    fs::copy(argv[1], work / "dist", fs::copy_options::recursive);
    ::setenv("HOME", (work / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work / "home/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work / "home/config").c_str(), 1);

    stopper backend{spawn({(work / "dist/main").string()}, (work / "dist").string(), (work / "main.out").string())};
    if (!tovo_test::wait_for_web_port(20s)) {
        std::fprintf(stderr, "the backend did not answer\n");
        return 1;
    }
    std::string frame_id;
    for (int i = 0; i < frame_count; ++i) {
        const auto reply = request("POST", "/frames", "{\"name\":\"frame " + std::to_string(i) + "\"}");
        if (reply.status != 200) {
            std::fprintf(stderr, "POST /frames answered %d\n", reply.status);
            return 1;
        }
        if (frame_id.empty()) frame_id = reply.body.substr(reply.body.find("\"id\": \"") + 7), frame_id.resize(frame_id.find('"'));
    }

    // nginx serves the identical bytes.
    const fs::path root = work / "www";
    fs::create_directories(root);
    fs::create_directories(work / "nginx/tmp");
    const auto version = request("GET", "/api/version/");
    const auto channels = request("GET", "/channels");
    write_file(root / "version.json", version.body);
    write_file(root / "channels.json", channels.body);
    std::printf("bodies: /api/version/ %zu bytes, /channels %zu bytes (%d frames)\n", version.body.size(),
                channels.body.size(), frame_count);

    struct figure {
        const char* what;
        double ours, nginx_closing, nginx_keep_alive;
        double target;
    };
    std::vector<figure> figures = {{"GET /api/version/", 0, 0, 0, 0.5}, {"GET /channels", 0, 0, 0, 0.25}};
    figures[0].ours = wrk_requests_per_second("http://127.0.0.1:8080/api/version/");
    figures[1].ours = wrk_requests_per_second("http://127.0.0.1:8080/channels");
    for (const bool keep_alive : {false, true}) {
        write_file(work / "nginx/nginx.conf", nginx_config(root, work / "nginx", keep_alive));
        stopper nginx{spawn({"nginx", "-c", (work / "nginx/nginx.conf").string(), "-p", (work / "nginx").string()}, "",
                            (work / "nginx/out.log").string())};
        std::this_thread::sleep_for(300ms);
        (keep_alive ? figures[0].nginx_keep_alive : figures[0].nginx_closing) =
            wrk_requests_per_second("http://127.0.0.1:8081/version.json");
        (keep_alive ? figures[1].nginx_keep_alive : figures[1].nginx_closing) =
            wrk_requests_per_second("http://127.0.0.1:8081/channels.json");
    }
    std::printf("\n%-20s %12s %14s %16s %10s %12s %8s\n", "requests/s", "backend", "nginx (close)",
                "nginx (keep-alive)", "ratio", "ratio (k-a)", "target");
    for (const auto& f : figures)
        std::printf("%-20s %12.0f %14.0f %16.0f %10.2f %12.2f %8.2f %s\n", f.what, f.ours, f.nginx_closing,
                    f.nginx_keep_alive, f.ours / f.nginx_closing, f.ours / f.nginx_keep_alive, f.target,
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
    for (auto& client : clients)
        while (client->next_text(300ms)) {}  // announcements of the other pages
    std::vector<double> latencies_ms;
    for (int i = 0; i < changes; ++i) {
        const std::string name = "n" + std::to_string(i);
        const auto start = std::chrono::steady_clock::now();
        request("PUT", "/frames/" + frame_id, "{\"id\":\"" + frame_id + "\",\"name\":\"" + name + "\"}");
        for (auto& client : clients) {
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
    std::printf("\nPUT to websocket, %d pages x %d changes: p50 %.3f ms (target < 2) %s, p99 %.3f ms (target < 10) %s\n",
                pages, changes, p50, p50 < 2 ? "ok" : "ABOVE TARGET", p99, p99 < 10 ? "ok" : "ABOVE TARGET");

    clients.clear();
    backend.stop();
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
