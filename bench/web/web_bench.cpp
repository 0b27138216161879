// web_bench DIST_FOLDER: the web API against nginx, side by side in one run.
//
//   build/tests/isolated_run build/bench/web/web_bench build/dist
//
// Starts the backend from a copy of DIST_FOLDER, enters the data core
// benchmark's project of 1000 frames (4000 channels) through the table
// routes, and has nginx serve the very bytes the backend
// answers. wrk loads them in alternating rounds (the backend, then nginx
// closing its connections as the backend does, then nginx keeping them, for
// each route), so that a change of load elsewhere on the machine falls on
// all of them alike; the medians of the rounds are compared. Then ten
// subscribed pages time how long a PUT takes to reach each page's websocket.
// Prints the figures and ratios.
// A wrk run with errors (socket errors, answers other than 2xx or 3xx,
// timeouts) or no request at all, an nginx that never answers, or a page
// that misses a change fails the benchmark (exit 1) and keeps its folder with
// the backend's and nginx's logs. Everything runs inside the namespace
// isolated_run makes; it refuses to run anywhere else.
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
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/support/isolation.h"
#include "bench/support/target.h"
#include "tests/web/web_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovo_test::request;

constexpr int frame_count = 1000;
constexpr int pages = 10;
constexpr int changes = 300;
constexpr int rounds = 5;
constexpr const char *wrk_duration = "2s";
// A request not answered in this time counts as a time-out, which fails the
// run. wrk's own default (2 s) is less than a 3.5 MB answer may take on a
// machine busy elsewhere, and as long as a round.
constexpr const char *wrk_timeout = "10s";
// nginx closing its connections after each answer, and keeping them.
constexpr int nginx_closing_port = 8081;
constexpr int nginx_keeping_port = 8082;
// nginx answers within milliseconds of its start; a loaded machine may take
// seconds, none takes this long.
constexpr auto nginx_start_bound = 20s;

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

// The command's output (standard error too) and its exit status (-1 when it
// could not be run).
int run_output(const std::string &command, std::string &out) {
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The number the pattern's group matches, or 0.
long count_of(const std::string &text, const std::string &pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::stol(m[1].str()) : 0;
}

// What one wrk run measured; `problem` says why its figure does not count:
// a run with socket errors, answers other than 2xx or 3xx, timeouts or no
// request at all measured something else than the server's answers.
struct wrk_run {
    double requests_per_second = 0;
    std::string problem;
};

wrk_run run_wrk(const std::string &url) {
    std::string out;
    const int status = run_output(std::string("wrk -t4 -c32 --timeout ") + wrk_timeout + " -d" +
                                      wrk_duration + " " + url,
                                  out);
    wrk_run run;
    std::smatch m;
    const long requests = count_of(out, "([0-9]+) requests in");
    long errors = 0, timeouts = 0;
    if (std::regex_search(out, m,
                          std::regex("Socket errors: connect ([0-9]+), read ([0-9]+), write "
                                     "([0-9]+), timeout ([0-9]+)"))) {
        errors = std::stol(m[1].str()) + std::stol(m[2].str()) + std::stol(m[3].str());
        timeouts = std::stol(m[4].str());
    }
    const long refused = count_of(out, "Non-2xx or 3xx responses: ([0-9]+)");
    if (status != 0) {
        run.problem = "wrk exited with status " + std::to_string(status);
    } else if (!std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) {
        run.problem = "wrk printed no requests/s";
    } else {
        run.requests_per_second = std::stod(m[1].str());
        if (requests == 0 || run.requests_per_second <= 0)
            run.problem = "wrk measured no request";
        else if (errors || timeouts || refused)
            run.problem = "wrk saw " + std::to_string(errors) + " socket errors, " +
                          std::to_string(timeouts) + " timeouts and " + std::to_string(refused) +
                          " answers other than 2xx or 3xx";
    }
    if (!run.problem.empty())
        run.problem += " against " + url + ":\n" + out;
    return run;
}

void write_file(const fs::path &path, const std::string &text) {
    if (!(std::ofstream(path, std::ios::binary) << text).flush())
        throw std::runtime_error(path.string() + " could not be written");
}

std::string nginx_config(const fs::path &root, const fs::path &prefix, int port, bool keep_alive) {
    return "daemon off;\nworker_processes 4;\npid " + (prefix / "nginx.pid").string() +
           ";\nerror_log " + (prefix / "error.log").string() +
           ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  default_type "
           "application/json;\n"
           "  keepalive_timeout " +
           (keep_alive ? "65" : "0") + ";\n  client_body_temp_path " + prefix.string() +
           "/tmp;\n  proxy_temp_path " + prefix.string() + "/tmp;\n  fastcgi_temp_path " +
           prefix.string() + "/tmp;\n  uwsgi_temp_path " + prefix.string() +
           "/tmp;\n  scgi_temp_path " + prefix.string() +
           "/tmp;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " +
           root.string() + ";\n  }\n}\n";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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
// Answers what was refused, or "".
std::string post_project(int frames) {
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
                return "POST /channels answered " + std::to_string(reply.status) + " " + reply.body;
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
            return "POST /frames answered " + std::to_string(reply.status) + " " + reply.body;
    }
    return {};
}

// A child that has not ended this long after SIGTERM (stopped, or stuck)
// is killed, as the backend_process of the other web benchmark does: a run
// that has failed must end with its message, not wait for its child.
constexpr auto child_end_bound = 20s;

struct stopper {
    pid_t pid;
    void stop() {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + child_end_bound;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "pid %d had not ended %lld s after SIGTERM: killed\n",
                             static_cast<int>(pid),
                             static_cast<long long>(child_end_bound.count()));
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid = -1;
    }
    // The exit status of a child that has ended on its own, or nullopt.
    std::optional<int> ended() {
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid)
            return std::nullopt;
        pid = -1;
        return status;
    }
    ~stopper() { stop(); }
};

// Waits, bounded, until nginx serves `body` as /version.json on `port`.
// Answers why not: nginx ended, or never answered in time.
std::string wait_for_nginx(stopper &nginx, int port, const std::string &body) {
    const auto deadline = std::chrono::steady_clock::now() + nginx_start_bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto status = nginx.ended())
            return "nginx ended at its start (" +
                   (WIFEXITED(*status) ? "exit status " + std::to_string(WEXITSTATUS(*status))
                                       : "wait status " + std::to_string(*status)) +
                   ")";
        const auto reply = tovo_test::send_raw("GET /version.json HTTP/1.0\r\n\r\n", 2s, port);
        if (reply && reply->status == 200 && reply->body == body)
            return {};
        std::this_thread::sleep_for(20ms);
    }
    return "nginx did not serve /version.json on port " + std::to_string(port) + " within " +
           std::to_string(nginx_start_bound.count()) + " s";
}

// The last lines of a file, for the cause of a failure.
std::string tail_of(const fs::path &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string tail;
    for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i)
        tail += "\n    " + lines[i];
    return tail;
}

int run(char **argv) {
    const fs::path work =
        fs::temp_directory_path() / ("tovo-web-bench-" + std::to_string(::getpid()));
    // A measurement that failed ends the run; its folder stays for its logs.
    const auto fail = [&work](const std::string &why) {
        return tovo_bench::measurement_failed(why + "\n(logs kept in " + work.string() + ")");
    };
    fs::create_directories(work / "home");
    fs::copy(argv[1], work / "dist", fs::copy_options::recursive);
    ::setenv("HOME", (work / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work / "home/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work / "home/config").c_str(), 1);

    stopper backend{spawn({(work / "dist/main").string()}, (work / "dist").string(),
                          (work / "main.out").string())};
    if (!tovo_test::wait_for_web_port(20s)) {
        const auto status = backend.ended();
        return fail(std::string("the backend did not answer") +
                    (!status ? " within 20 s"
                     : WIFEXITED(*status)
                         ? "; it exited with status " + std::to_string(WEXITSTATUS(*status))
                         : "; it ended with wait status " + std::to_string(*status)) +
                    "; the end of main.out:" + tail_of(work / "main.out"));
    }
    // Changes are refused ("loading") until the working copy has loaded.
    if (!tovo_test::wait_for_working_copy())
        return fail("the backend did not load its working copy");
    if (const std::string problem = post_project(frame_count); !problem.empty())
        return fail("the project could not be entered: " + problem);
    const std::string frame_id = "1";

    // nginx serves the identical bytes.
    const fs::path root = work / "www";
    fs::create_directories(root);
    const auto version = request("GET", "/api/version/");
    const auto channels = request("GET", "/channels");
    if (version.status != 200 || channels.status != 200)
        return fail("the backend answered " + std::to_string(version.status) + " and " +
                    std::to_string(channels.status) + " to the pages nginx is to serve");
    write_file(root / "version.json", version.body);
    write_file(root / "channels.json", channels.body);
    std::printf("bodies: /api/version/ %zu bytes, /channels %zu bytes (%d frames)\n",
                version.body.size(), channels.body.size(), frame_count);

    // The servers, each with its own series of rounds.
    const fs::path nginx_closing = work / "nginx-closing", nginx_keeping = work / "nginx-keeping";
    stopper nginx[] = {{-1}, {-1}};
    for (const auto &[server, prefix, port, keep_alive] :
         {std::tuple{&nginx[0], nginx_closing, nginx_closing_port, false},
          std::tuple{&nginx[1], nginx_keeping, nginx_keeping_port, true}}) {
        fs::create_directories(prefix / "tmp");
        write_file(prefix / "nginx.conf", nginx_config(root, prefix, port, keep_alive));
        server->pid = spawn(
            {"/usr/sbin/nginx", "-c", (prefix / "nginx.conf").string(), "-p", prefix.string()}, "",
            (prefix / "out.log").string());
        if (const std::string problem = wait_for_nginx(*server, port, version.body);
            !problem.empty())
            return fail(problem + " (see " + prefix.string() + "/out.log and error.log)");
    }
    struct figure {
        const char *what;
        std::string backend_url, nginx_path;
        double target; // ours against nginx closing its connections, as the backend does
        std::vector<double> ours = {}, closing = {}, keeping = {}, ratios = {};
    };
    std::vector<figure> figures = {
        {"GET /api/version/", "http://127.0.0.1:8080/api/version/", "/version.json", 0.5},
        {"GET /channels", "http://127.0.0.1:8080/channels", "/channels.json", 0.25}};
    const auto nginx_url = [](int port, const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    };
    for (int round = 0; round < rounds; ++round) {
        for (figure &f : figures) {
            for (const auto &[url, series] :
                 {std::pair{f.backend_url, &f.ours},
                  std::pair{nginx_url(nginx_closing_port, f.nginx_path), &f.closing},
                  std::pair{nginx_url(nginx_keeping_port, f.nginx_path), &f.keeping}}) {
                const wrk_run run = run_wrk(url);
                if (!run.problem.empty())
                    return fail(run.problem);
                series->push_back(run.requests_per_second);
            }
            f.ratios.push_back(f.ours.back() / f.closing.back());
        }
    }
    for (stopper &server : nginx)
        server.stop();
    tovo_bench::verdicts verdicts;
    std::printf("\nrequests/s, median of %d alternating rounds of %s each:\n", rounds,
                wrk_duration);
    std::printf("%-20s %12s %14s %18s %12s  %s\n", "", "backend", "nginx (close)",
                "nginx (keep-alive)", "ratio (k-a)", "ratio (close; median of the rounds' ratios)");
    for (const auto &f : figures) {
        std::string by_round;
        for (const double ratio : f.ratios)
            by_round += (by_round.empty() ? "" : " ") + tovo_bench::figure_text(ratio, 2);
        std::printf(
            "%-20s %12.0f %14.0f %18.0f %12.2f  %s; rounds: %s\n", f.what, median(f.ours),
            median(f.closing), median(f.keeping), median(f.ours) / median(f.keeping),
            verdicts.judge({tovo_bench::bound::at_least, f.target}, median(f.ratios), 2).c_str(),
            by_round.c_str());
    }

    // Ten pages subscribed to one frame; each PUT must reach all of them.
    std::vector<std::unique_ptr<tovo_test::websocket_client>> clients;
    for (int i = 0; i < pages; ++i) {
        clients.push_back(std::make_unique<tovo_test::websocket_client>());
        if (!clients.back()->connected())
            return fail("page " + std::to_string(i) + " could not connect");
    }
    if (const auto reply =
            request("POST", "/api/subscribe/", "{\"type\":\"frames\",\"id\":\"" + frame_id + "\"}");
        reply.status != 200)
        return fail("the subscription was answered " + std::to_string(reply.status));
    for (auto &client : clients)
        while (client->next_text(300ms)) {
        } // announcements of the other pages
    std::vector<double> latencies_ms;
    for (int i = 0; i < changes; ++i) {
        const std::string name = "n" + std::to_string(i);
        const auto start = std::chrono::steady_clock::now();
        const auto reply = request("PUT", "/frames/" + frame_id,
                                   "{\"id\":\"" + frame_id + "\",\"name\":\"" + name + "\"}");
        if (reply.status != 200)
            return fail("change " + std::to_string(i) + " was answered " +
                        std::to_string(reply.status));
        for (auto &client : clients) {
            const auto text = client->wait_for("application/json", 5s, true);
            const auto end = std::chrono::steady_clock::now();
            if (!text || text->find("\"name\":\"" + name + "\"") == std::string::npos)
                return fail("a page missed change " + std::to_string(i));
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
    }
    const double p50 = percentile(latencies_ms, 0.50), p99 = percentile(latencies_ms, 0.99);
    std::printf("\nPUT to websocket, %d pages x %d changes: p50 %s, p99 %s\n", pages, changes,
                verdicts.judge({tovo_bench::bound::below, 2, " ms"}, p50, 3).c_str(),
                verdicts.judge({tovo_bench::bound::below, 10, " ms"}, p99, 3).c_str());

    clients.clear();
    backend.stop();
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return verdicts.finish();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: web_bench DIST_FOLDER (run it through isolated_run)\n");
        return 2;
    }
    tovo_bench::require_isolation();
    return tovo_bench::run_guarded([&] { return run(argv); });
}
