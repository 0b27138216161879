/*
 * Finds the descriptors of the server's IPv4 connections by their ends, as civetweb hands out
 * none. Both lookups make one pass over /proc/self/fd: each descriptor that is a socket has its
 * local and peer addresses read, and each pair of IPv4 ends goes to a caller's lambda. That lambda
 * either matches the ends against the wanted connections or keeps the sockets of one local port
 * together with their unread byte counts.
 */
#include "backend/web/connection_socket.h"

#include <civetweb.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace orv {
namespace {

// The host stays in network order while the ports are turned into host order, so the result
// compares equal to what ends_of builds from civetweb's request info.
std::optional<connection_ends> ends_of_socket(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_size) != 0 ||
        local.ss_family != AF_INET || peer.ss_family != AF_INET)
        return std::nullopt;
    const auto &here = reinterpret_cast<const sockaddr_in &>(local);
    const auto &there = reinterpret_cast<const sockaddr_in &>(peer);
    return connection_ends{there.sin_addr.s_addr, ntohs(there.sin_port), ntohs(here.sin_port)};
}

// Calls `found` with the descriptor and the ends of every IPv4 connection
// the process holds.
template <typename Found> void for_each_connection(Found found) {
    // When /proc/self/fd cannot be opened, `found` is never called: every connection is then
    // reported as not found.
    DIR *descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return;
    while (const dirent *entry = ::readdir(descriptors)) {
        const int fd = std::atoi(entry->d_name);
        struct stat status {};
        // The "." and ".." entries are skipped before fstat, and so is any descriptor that is not
        // a socket, including the directory's own.
        if (entry->d_name[0] == '.' || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
            continue;
        if (const auto ends = ends_of_socket(fd))
            found(fd, *ends);
    }
    ::closedir(descriptors);
}

} // namespace

std::optional<connection_ends> ends_of(const mg_request_info *info) {
    in_addr remote{};
    if (::inet_pton(AF_INET, info->remote_addr, &remote) != 1)
        return std::nullopt;
    return connection_ends{remote.s_addr, info->remote_port, info->server_port};
}

std::vector<int> connection_sockets(const std::vector<connection_ends> &connections) {
    std::vector<int> found(connections.size(), -1);
    for_each_connection([&](int fd, const connection_ends &ends) {
        // Each requested connection keeps the first descriptor that matches it. Two equal requests
        // both get that same descriptor, for example {A, A} with A on fd 7 gives {7, 7}.
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (found[i] < 0 && ends == connections[i])
                found[i] = fd;
    });
    return found;
}

std::vector<served_socket> sockets_on_port(int local_port) {
    std::vector<served_socket> found;
    for_each_connection([&](int fd, const connection_ends &ends) {
        int unread = 0;
        // A socket whose FIONREAD fails is left out.
        if (ends.local_port == local_port && ::ioctl(fd, FIONREAD, &unread) == 0)
            found.push_back({fd, ends, unread});
    });
    return found;
}

} // namespace orv
