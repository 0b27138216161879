#include "backend/web/connection_socket.h"

#include <civetweb.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace orv {
namespace {

bool is_ipv4(const sockaddr_storage &address, const in_addr &host, int port) {
    if (address.ss_family != AF_INET)
        return false;
    const auto &ipv4 = reinterpret_cast<const sockaddr_in &>(address);
    return ipv4.sin_addr.s_addr == host.s_addr && ntohs(ipv4.sin_port) == port;
}

bool has_port(const sockaddr_storage &address, int port) {
    return address.ss_family == AF_INET &&
           ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port) == port;
}

} // namespace

int connection_socket(const mg_request_info *info) {
    // The server listens on an IPv4 address only.
    in_addr remote{};
    if (::inet_pton(AF_INET, info->remote_addr, &remote) != 1)
        return -1;
    DIR *descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return -1;
    int found = -1;
    while (const dirent *entry = ::readdir(descriptors)) {
        const int fd = std::atoi(entry->d_name);
        struct stat status {};
        if (entry->d_name[0] == '.' || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_size) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_size) == 0 &&
            has_port(local, info->server_port) && is_ipv4(peer, remote, info->remote_port)) {
            found = fd;
            break;
        }
    }
    ::closedir(descriptors);
    return found;
}

} // namespace orv
