#pragma once
// What the robustness tests and the soak tool measure of the host process
// (RSS, open files, /metrics), raw connections to the plug-in's publisher
// sockets, and the load events they send. No test framework needed.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_paths.h"
#include "unix_socket.h"

namespace robust {

using namespace std::chrono_literals;

inline constexpr size_t kOutputLimit = 16u << 20;  // the event library's per-channel default

// Sanitizer builds run slower and keep freed memory in quarantine: their
// memory figures are printed but not held against a bound.
#if defined(CP_SANITIZED)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A number from the environment, or `fallback`.
inline long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return (end && *end == '\0' && n > 0) ? n : fallback;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM); -1 when unreadable.
inline long proc_status_kib(pid_t pid, const char* field) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// Open file descriptors of a process; -1 when unreadable.
inline int fd_count(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// Raises the soft limit of open files as far as the hard limit allows (the
// host inherits it); returns the limit now in force.
inline long raise_fd_limit(rlim_t wanted) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    if (r.rlim_cur < wanted) {
        r.rlim_cur = std::min<rlim_t>(wanted, r.rlim_max);
        (void)::setrlimit(RLIMIT_NOFILE, &r);
        (void)::getrlimit(RLIMIT_NOFILE, &r);
    }
    return static_cast<long>(r.rlim_cur);
}

// The value of one sample of the host's /metrics (the first line that starts
// with `name` followed by a space or '{'); -1 when the page or the line is
// missing.
inline double metric(int http_port, const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(http_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string page;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        const std::string req =
            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_port) +
            "\r\nConnection: close\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[8192];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) page.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t at = 0;
    while ((at = page.find(name, at)) != std::string::npos) {
        const bool line_start = at == 0 || page[at - 1] == '\n';
        const size_t after = at + name.size();
        if (line_start && after < page.size() && (page[after] == ' ' || page[after] == '{')) {
            const size_t sp = page.find(' ', after);
            if (sp == std::string::npos) return -1;
            return std::strtod(page.c_str() + sp + 1, nullptr);
        }
        at = after;
    }
    return -1;
}

// A connection to one of the plug-in's publisher sockets, used directly:
// it can send in pieces, send without a terminator, or vanish at any point.
class raw_publisher {
  public:
    explicit raw_publisher(const std::string& device_path) {
        const std::string path = devpaths::resolve(device_path);
        fd_ = cp::connect_unix(path).release();
    }
    ~raw_publisher() { close(); }
    raw_publisher(const raw_publisher&) = delete;
    raw_publisher& operator=(const raw_publisher&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Reads the server's greeting "1234".
    bool greeted(std::chrono::milliseconds timeout = 5s) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (got.size() < 4 && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char b[4];
            const ssize_t n = ::recv(fd_, b, 4 - got.size(), 0);
            if (n <= 0) return false;
            got.append(b, static_cast<size_t>(n));
        }
        return got == "1234";
    }
    // Sends all of `bytes`; false when the server closed the connection.
    bool send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // True once the server has closed its end.
    bool closed_by_server(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
            char b[4096];
            const ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        }
        return false;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// An alarm-socket event text of exactly `size` bytes (its NUL not counted):
// a JSON object whose "seq" is `seq`, padded with 'x'.
inline std::string load_event(long seq, size_t size, const char* name = "ROBUST_LOAD") {
    std::string head = "{\"info\":[{\"data\":{\"seq\":" + std::to_string(seq) + ",\"pad\":\"";
    const std::string tail =
        std::string("\"},\"key\":\"robust\"}],\"name\":\"") + name + "\",\"type\":7}";
    const size_t fixed = head.size() + tail.size();
    head.append(size > fixed ? size - fixed : 0, 'x');
    return head + tail;
}

// The "seq" of a load event text, or -1.
inline long seq_of(const std::string& text) {
    const size_t at = text.find("\"seq\":");
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + 6, nullptr, 10);
}

}  // namespace robust
