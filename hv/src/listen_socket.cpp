// Listening sockets of the stream servers: UNIX by path, TCP by host and
// port.

#include "listen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hv/hlog.h"
#include "unix_socket.h"

namespace hv {
namespace detail {

// A listening UNIX stream socket at `path`; -1 (logged) on failure.
int listen_unix(const char* path, const std::string& where) {
    sockaddr_un addr;
    if (!path || !cp::fill_unix_address(path, addr)) {
        logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                     "server: UNIX socket path \"%s\" is empty or longer than %zu bytes\n",
                     path ? path : "", cp::kUnixPathMax);
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        logger_print(hv_default_logger(), LOG_LEVEL_ERROR,
                     "server: cannot listen on UNIX socket %s: %s\n", where.c_str(),
                     std::strerror(err));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// A listening TCP socket on host:port (every address of host tried in
// turn; port 0 takes a free one, reported in *bound_port); -1 (logged) on
// failure.
int listen_tcp(const char* host, int port, const std::string& where, int* bound_port) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const char* node = (host && *host) ? host : nullptr;
    int rc = ::getaddrinfo(node, service.c_str(), &hints, &res);
    if (rc != 0 || !res) {
        logger_print(hv_default_logger(), LOG_LEVEL_ERROR, "server: cannot resolve %s: %s\n",
                     where.c_str(), gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    int err = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
        err = errno;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
        logger_print(hv_default_logger(), LOG_LEVEL_ERROR, "server: cannot listen on %s: %s\n",
                     where.c_str(), std::strerror(err));
        return -1;
    }
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (bound_port && ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET)
            *bound_port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        else if (ss.ss_family == AF_INET6)
            *bound_port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    return fd;
}

}  // namespace detail
}  // namespace hv
