/*
 * Moves the calling process into a new network namespace and then checks the result. When not root
 * it also enters a new user namespace that maps its own ids to root inside. A single `ip -batch`
 * run brings up loopback and creates a veth pair with an address on each end. isolation_problem
 * then lists the interfaces, and the call throws unless only lo and the two veth names are
 * present. Every failure is a runtime_error built by fail with errno's text.
 */
#include "tests/support/network_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tovo_test {
namespace {

// errno is read when the exception is thrown; callers that fail for a reason other than a system
// call set errno to 0 first, so no stale error is reported.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error("network isolation: " + what + ": " + std::strerror(errno));
}

// Checking the flush covers both a failed open and a failed write, since either leaves the stream
// bad.
void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    if (!out.flush())
        fail("cannot write " + path);
}

// Runs the given `ip` commands, one per line, inside the current namespace:
// one `ip -batch` started without copying this (possibly large) process.
void run_ip_batch(const std::string &commands) {
    // ip gets only the read end as its stdin; O_CLOEXEC keeps the write end out of ip, so ip sees
    // end of file once this side closes it.
    int to_ip[2];
    if (pipe2(to_ip, O_CLOEXEC) != 0)
        fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_ip[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char ip[] = "ip", batch[] = "-batch", from_stdin[] = "-";
    char *argv[] = {ip, batch, from_stdin, nullptr};
    pid_t pid = 0;
    // The fixed paths are tried only while the result is still ENOENT, for example when PATH lacks
    // sbin and /usr/sbin/ip exists.
    int error = posix_spawnp(&pid, "ip", &actions, nullptr, argv, environ);
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip"})
        if (error == ENOENT)
            error = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_ip[0]);
    if (error != 0) {
        close(to_ip[1]);
        errno = error;
        fail("cannot start ip");
    }
    // The commands are far below a pipe's buffer: written whole before ip reads.
    const bool written =
        write(to_ip[1], commands.data(), commands.size()) == ssize_t(commands.size());
    close(to_ip[1]);
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        fail("waitpid");
    // A short write, a death by signal or a nonzero exit all fail, with the command text included.
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        fail("'ip -batch' failed on:\n" + commands);
    }
}

} // namespace

void enter_isolated_network() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Root can create a network namespace directly. Otherwise a user namespace supplies the needed
    // capability, and "deny" in setgroups must be written before gid_map, as the kernel requires,
    // for an unprivileged writer. Each map sends one outside id to 0 inside.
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
    const std::string host = host_side_interface, device = device_side_interface;
    std::string commands = "link set lo up\n";
    commands += "link add " + host + " type veth peer name " + device + "\n";
    // "brd +" derives the broadcast address from the /24 prefix.
    commands += "addr add " + std::string(host_side_address) + "/24 brd + dev " + host + "\n";
    commands += "addr add " + std::string(device_side_address) + "/24 brd + dev " + device + "\n";
    commands += "link set " + host + " up\n";
    commands += "link set " + device + " up\n";
    run_ip_batch(commands);
    const std::string problem = isolation_problem();
    if (!problem.empty()) {
        errno = 0;
        fail(problem);
    }
}

// An empty result means isolated, and anything else describes the problem. The list if_nameindex
// returns ends with an entry whose index is 0.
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
