#pragma once
// UNIX sockets by path: the address and the name in an address the kernel
// gave back, a connected or listening stream descriptor, the clearing of a
// stale socket file before a bind, who is on the other end of a connection
// (and how log lines name it), and a guard that closes a descriptor. A
// path that does not fit sockaddr_un is refused, never cut short (a cut
// path names another file).
//
// Thread rules: any thread; a unique_fd is owned by one thread at a time.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace cp {

// The longest path a UNIX socket address holds (sun_path less its NUL).
constexpr size_t kUnixPathMax = sizeof(sockaddr_un::sun_path) - 1;

// True when `path` can name a UNIX socket: not empty, and it fits with its NUL.
inline bool unix_path_fits(const std::string& path) {
    return !path.empty() && path.size() <= kUnixPathMax;
}

// Owns one descriptor; closes it when it goes.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (errno kept, so a failure before can still
    // be reported) and holds `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Fills `addr` for `path`; false, with `error` saying why, when the path is
// empty or longer than sun_path holds.
inline bool fill_unix_address(const std::string& path, sockaddr_un& addr,
                              std::string* error = nullptr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (!unix_path_fits(path)) {
        if (error)
            *error = path.empty() ? std::string("empty UNIX socket path")
                                  : path + ": path too long for a UNIX socket (" +
                                        std::to_string(path.size()) + " bytes, at most " +
                                        std::to_string(kUnixPathMax) + ")";
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// The exact length of the address fill_unix_address made for `path`: the
// family, the path and its NUL (what a datagram peer sees as the sender).
inline socklen_t unix_address_length(const std::string& path) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// The path in an address of `len` bytes that the kernel filled (accept,
// recvmsg, getpeername): empty for an unnamed socket, and for an abstract
// name (one that starts with a NUL).
inline std::string unix_address_path(const sockaddr_un& addr, socklen_t len) {
    constexpr size_t off = offsetof(sockaddr_un, sun_path);
    if (len <= off) return std::string();
    size_t room = static_cast<size_t>(len) - off;
    if (room > sizeof addr.sun_path) room = sizeof addr.sun_path;
    return std::string(addr.sun_path, strnlen(addr.sun_path, room));
}

// The process on the other end of the connected UNIX socket `fd`, as the
// kernel recorded it when the connection was made (SO_PEERCRED); nothing
// when the kernel does not say (not a UNIX socket, not connected).
struct unix_peer {
    uid_t uid;
    pid_t pid;
};
inline std::optional<unix_peer> unix_peer_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return unix_peer{cred.uid, cred.pid};
}

// How every log line names a UNIX client: "uid 1000 pid 4242", or
// "unknown local peer".
inline std::string unix_peer_name(const std::optional<unix_peer>& peer) {
    if (!peer) return "unknown local peer";
    return "uid " + std::to_string(peer->uid) + " pid " + std::to_string(peer->pid);
}

// A blocking stream socket (close-on-exec) connected to `path`; an empty
// unique_fd, with `error` naming the path and the reason, on failure.
inline unique_fd connect_unix(const std::string& path, std::string* error = nullptr) {
    sockaddr_un addr;
    if (!fill_unix_address(path, addr, error)) return unique_fd();
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return fd;
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (error) *error = "connect " + path + ": " + std::strerror(errno);
        fd.reset();
    }
    return fd;
}

// True when a stream server accepts connections at `path` now. The probe
// does not wait: a server whose backlog is full counts as accepting.
inline bool unix_stream_accepting(const std::string& path) {
    sockaddr_un addr;
    if (!fill_unix_address(path, addr)) return false;
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return rc == 0 || errno == EAGAIN;
}

// What stood at the path a stream server is about to bind.
enum class stale_socket {
    none,           // nothing: the path is free
    removed,        // a socket nobody accepts on (its server died): removed
    remove_failed,  // such a socket, which could not be removed (errno says why)
    not_a_socket,   // a file that is not a socket: left alone
    in_use,         // a socket a server accepts on: left alone
};

// Frees `path` for bind() when what stands there is a socket file that no
// server accepts on; anything else is left as it is.
inline stale_socket clear_stale_unix_socket(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return stale_socket::none;
    if (!S_ISSOCK(st.st_mode)) return stale_socket::not_a_socket;
    if (unix_stream_accepting(path)) return stale_socket::in_use;
    return ::unlink(path.c_str()) == 0 ? stale_socket::removed : stale_socket::remove_failed;
}

// A blocking stream socket (close-on-exec) listening at `path`, which must
// not exist; an empty unique_fd, with `error` set, on failure.
inline unique_fd listen_unix(const std::string& path, int backlog = SOMAXCONN,
                             std::string* error = nullptr) {
    sockaddr_un addr;
    if (!fill_unix_address(path, addr, error)) return unique_fd();
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        if (error) *error = "listen on " + path + ": " + std::strerror(errno);
        fd.reset();
    }
    return fd;
}

}  // namespace cp
