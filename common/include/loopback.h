#pragma once
// Loopback TCP helpers for the programs that tests and benchmarks start.
//
// Thread rules: any thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <utility>

namespace loopback {

// The kernel's range of ports for outgoing connections ("32768 60999" unless
// /proc/sys/net/ipv4/ip_local_port_range says otherwise).
inline std::pair<int, int> ephemeral_ports() {
    std::pair<int, int> range{32768, 60999};
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int low = 0, high = 0;
        if (std::fscanf(f, "%d %d", &low, &high) == 2 && low > 0 && low <= high)
            range = {low, high};
        std::fclose(f);
    }
    return range;
}

// True when a socket can be bound to 127.0.0.1:`port` now.
inline bool port_bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A TCP port of 127.0.0.1 that was free a moment ago, for a server a test
// starts (0 when none could be had). It lies below the ephemeral range: a
// port from that range may meanwhile become the local end of any outgoing
// connection (the server's bind then fails), and probing it for a server
// can connect the probe to itself, which looks like a server accepting.
inline int free_port() {
    const int low = ephemeral_ports().first;
    const int first = low > 11024 ? low - 10000 : 1024;
    const int span = low - first;
    if (span <= 0) return 0;
    std::mt19937 pick(
        static_cast<unsigned>(::getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int tries = 0; tries < 500; ++tries) {
        const int port = first + static_cast<int>(pick() % static_cast<unsigned>(span));
        if (port_bindable(port)) return port;
    }
    return 0;
}

// True when the connected socket `fd` has the same port at both ends: with
// nobody listening, the kernel picked the probed port as the local end too
// and the socket is connected to itself, not to a server.
inline bool connected_to_itself(int fd) {
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
           getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
           local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// A TCP connection to 127.0.0.1:`port`, blocking; -1 when refused (or when
// the socket could only connect to itself).
inline int connect_tcp(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        if (connected_to_itself(fd)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    ::close(fd);
    return -1;
}

// True when something accepts TCP connections on 127.0.0.1:`port`.
inline bool tcp_accepting(int port) {
    const int fd = connect_tcp(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace loopback
