// A stand-in for the backend `main`, for the launcher's tests. It is a
// compiled program (a script's /proc/PID/exe would name its interpreter, not
// "main"). Switches, all environment variables:
//   FAKE_FIRST_BYTE_DELAY_MS  wait before the first output byte (default 0)
//   FAKE_OUTPUT               "normal" | "none" (exit at once) | "silent" (never write)
//   FAKE_PING                 "ok" | "err" | "close" | "hang"     (port 27027)
//   FAKE_HTTP                 "ok" | "http10" | "404" | "hang"    (port 8080)
//                             | "big" (200 with a 3 KiB page of CR LF lines)
//   FAKE_FLOOD_BYTES          bytes written to stdout after the first line
//   FAKE_STOP_DELAY_MS        wait after "SIGINT" before ending (default 0)
//   FAKE_NEVER_STOP           "1": answer "SIGINT" but keep running
//   FAKE_IGNORE_SIGTERM       "1": SIGTERM does not end it (SIGKILL must)
// It writes main.pid in $XDG_DATA_HOME/Tovo (removed at a clean stop) and
// logs each event with its time in milliseconds to fake.log beside it.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string setting(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

long long milliseconds_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string folder() {
    std::string data = setting("XDG_DATA_HOME", "");
    if (data.empty())
        data = setting("HOME", "/tmp") + "/.local/share";
    ::mkdir(data.c_str(), 0700);
    const std::string f = data + "/Tovo";
    ::mkdir(f.c_str(), 0700);
    return f;
}

void note(const std::string &text) {
    const std::string line = std::to_string(milliseconds_now()) + " " + text + "\n";
    const int fd = ::open((folder() + "/fake.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        note("cannot listen on " + std::to_string(port));
        std::exit(3);
    }
    return fd;
}

std::string read_request(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0)
        return "";
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

void reply(int fd, const std::string &text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::close(fd);
}

} // namespace

int main() {
    const std::string output = setting("FAKE_OUTPUT", "normal");
    note("started");
    if (setting("FAKE_IGNORE_SIGTERM", "0") == "1")
        std::signal(SIGTERM, SIG_IGN);
    if (output == "none")
        return 0;
    const std::string pid_file = folder() + "/main.pid";
    {
        const int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string pid = std::to_string(::getpid());
        (void)!::write(fd, pid.data(), pid.size());
        ::close(fd);
    }
    if (output == "silent") {
        for (;;)
            ::pause();
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::atoi(setting("FAKE_FIRST_BYTE_DELAY_MS", "0").c_str())));
    const int control = listen_on(27027);
    const int web = listen_on(8080);
    note("first byte");
    std::fputs("Writing configuration and logs to: fake\n", stdout);
    std::fflush(stdout);
    if (const long long flood = std::atoll(setting("FAKE_FLOOD_BYTES", "0").c_str()); flood > 0) {
        const std::string line(1023, 'x');
        for (long long written = 0; written < flood; written += 1024)
            std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        note("flood done");
    }

    // One thread per connection: the launcher's probe may connect and stay
    // silent while it waits on the other port.
    const std::string ping = setting("FAKE_PING", "ok");
    const std::string http = setting("FAKE_HTTP", "ok");
    auto serve_control = [ping, pid_file](int c) {
        if (ping == "hang") {
            note("27027 held");
            return; // never answered, never closed
        }
        const std::string request = read_request(c);
        note("27027 " + (request.empty() ? std::string("(nothing)") : request));
        if (request == "SIGINT") {
            reply(c, "+OK");
            if (setting("FAKE_NEVER_STOP", "0") == "1")
                return;
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::atoi(setting("FAKE_STOP_DELAY_MS", "0").c_str())));
            ::unlink(pid_file.c_str());
            note("stopped");
            std::_Exit(0);
        }
        if (request.empty() || ping == "close")
            ::close(c);
        else
            reply(c, ping == "err" ? "-ERR" : (request == "PING" ? "+OK" : "-ERR"));
    };
    auto serve_web = [http](int c) {
        if (http == "hang") {
            note("8080 held");
            return;
        }
        const std::string request = read_request(c);
        note("8080 " + request.substr(0, request.find('\r')));
        const std::string status = http == "http10" ? "HTTP/1.0 200 OK"
                                   : http == "404"  ? "HTTP/1.1 404 Not Found"
                                                    : "HTTP/1.1 200 OK";
        std::string page = "ok";
        if (http == "big") {
            page.clear();
            while (page.size() < 3072)
                page += "<p>a line of the start page</p>\r\n";
        }
        reply(c, status + "\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
    };
    for (;;) {
        pollfd fds[2] = {{control, POLLIN, 0}, {web, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            std::thread(serve_control, ::accept4(control, nullptr, nullptr, SOCK_CLOEXEC)).detach();
        if (fds[1].revents & POLLIN)
            std::thread(serve_web, ::accept4(web, nullptr, nullptr, SOCK_CLOEXEC)).detach();
    }
}
