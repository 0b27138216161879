#pragma once
// CSocket: a thin, stateless wrapper over BSD sockets for the Mirel transport
// (a broadcast UDP socket) and the Tesira client (a TCP connection). Every
// operation takes the descriptor; whoever holds it owns it and closes it with
// Close. Addresses and ports are in host byte order (a.b.c.d is
// a << 24 | b << 16 | c << 8 | d). Failures are -1; nothing throws.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

class CSocket {
public:
    // Socket types as callers pass them.
    static constexpr int kStream = 1;
    static constexpr int kDatagram = 2;

    // A stream connect gives up after this long (the Tesira server is on the
    // local network; a longer wait would only hold a worker thread).
    static constexpr int kConnectTimeoutMs = 2000;
    // RecvWithTimeout waits this long for the Tesira server's next bytes.
    static constexpr int kReceiveTimeoutMs = 8000;

    virtual ~CSocket() = default;

    // Opens an IPv4 socket: stream sockets are connected to address:port
    // (ConnectWithTimeout), datagram sockets bound to it (0 = any). Only a
    // datagram socket bound to a fixed port gets SO_REUSEADDR: one bound to
    // port 0 always holds a port no other live socket has. Returns the
    // descriptor, or -1 with the socket closed again.
    int Create(uint32_t address, uint16_t port, int type, bool broadcast, bool non_blocking);

    // Leaves the socket non-blocking. 0 when connected within 2 s, else -1.
    int ConnectWithTimeout(int fd, const sockaddr *address, socklen_t address_length);

    int Close(int fd);

    long SendTo(int fd, const void *data, size_t length, uint32_t address, uint16_t port);

    // One datagram; its length or -1. The sender's address (host order) is
    // stored in *sender when asked for.
    long RecvFrom(int fd, void *buffer, size_t buffer_size, uint32_t *sender = nullptr);

    long Send(int fd, const void *data, size_t length);

    // Waits up to 8 s for data, then one receive. On time-out: -1 with
    // *timed_out set.
    long RecvWithTimeout(int fd, void *buffer, size_t buffer_size, bool *timed_out);

    // Waits until the descriptor is readable: 1 ready, 0 timed out, -1 failed.
    // Interrupted waits are resumed with the remaining time.
    static int WaitReadable(int fd, int timeout_ms);
};
