#include "tests/support/network_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tovo_test {
namespace {

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error("network isolation: " + what + ": " + std::strerror(errno));
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    if (!out.flush())
        fail("cannot write " + path);
}

// Runs `ip` with the given arguments inside the current namespace.
void run_ip(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        std::vector<char *> argv;
        std::string ip = "ip";
        argv.push_back(ip.data());
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, STDOUT_FILENO);
        execvp("ip", argv.data());
        execv("/usr/sbin/ip", argv.data());
        execv("/sbin/ip", argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        fail("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line = "ip";
        for (const auto &a : args)
            line += " " + a;
        errno = 0;
        fail("'" + line + "' failed");
    }
}

} // namespace

void enter_isolated_network() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            fail("unshare(CLONE_NEWNET)");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            fail("unshare(CLONE_NEWUSER|CLONE_NEWNET)");
        write_text("/proc/self/setgroups", "deny");
        write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    run_ip({"link", "set", "lo", "up"});
    run_ip({"link", "add", host_side_interface, "type", "veth", "peer", "name",
            device_side_interface});
    run_ip({"addr", "add", std::string(host_side_address) + "/24", "brd", "+", "dev",
            host_side_interface});
    run_ip({"addr", "add", std::string(device_side_address) + "/24", "brd", "+", "dev",
            device_side_interface});
    run_ip({"link", "set", host_side_interface, "up"});
    run_ip({"link", "set", device_side_interface, "up"});
    const std::string problem = isolation_problem();
    if (!problem.empty()) {
        errno = 0;
        fail(problem);
    }
}

std::string isolation_problem() {
    struct if_nameindex *names = if_nameindex();
    if (!names)
        return std::string("cannot list interfaces: ") + std::strerror(errno);
    std::string unexpected;
    for (auto *n = names; n->if_index != 0 && n->if_name; ++n) {
        const std::string name = n->if_name;
        if (name != "lo" && name != host_side_interface && name != device_side_interface)
            unexpected += (unexpected.empty() ? "" : ", ") + name;
    }
    if_freenameindex(names);
    if (!unexpected.empty())
        return "not an isolated namespace; it also holds " + unexpected;
    return {};
}

} // namespace tovo_test
