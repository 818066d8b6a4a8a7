// libvorn on an ordinary Linux machine: every peer is a UNIX-domain datagram
// socket at its path from the peer directory; a message is one datagram,
// header and payload.
#include "vorn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "device_paths.h"
#include "peers.h"
#include "unix_socket.h"

struct vorn_msg {
    uint32_t src = 0;
    int32_t cmd = 0;
    size_t len = 0;
    std::vector<unsigned char> payload;  // len bytes and a NUL
};

struct vorn_handle {
    int fd = -1;
    uint32_t own_id = VORN_PEER_NONE;
    std::string path;  // resolved socket path that fd is bound to
    dev_t dev = 0;     // identity of the socket file that bind created
    ino_t ino = 0;
    vorn_log_fn log = nullptr;
    std::deque<vorn_msg*> pending;
    // Resolved socket paths of peers this handle has sent to or heard from.
    std::unordered_map<uint32_t, std::string> peer_paths;
    std::vector<unsigned char> rx;  // one datagram, header + payload + 1
};

namespace {

constexpr int kSocketBufferBytes = 256 * 1024;
constexpr size_t kHeaderBytes = sizeof(vorn_wire_header_t);
// vorn_io_loop moves up to this many requests from the socket's queue (which
// the kernel keeps short) into the handle, so that a burst of senders is not
// refused while the caller handles one request. Beyond that the socket's
// queue fills and senders see EAGAIN.
constexpr size_t kMaxPending = 256;
// Discarded datagrams read in one go before the deadline is looked at again.
constexpr int kDiscardBurst = 64;

void log_line(vorn_log_fn hook, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void log_line(vorn_log_fn hook, int level, const char* format, ...) {
    if (!hook || hook == &vorn_log_null) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    hook(level, "%s", text);
}

vorn_result_t fail(int code) {
    return vorn_result_t{false, static_cast<uint64_t>(code)};
}

// The resolved socket path of `peer`, or an errno code (ENOENT: not in the
// directory; EADDRNOTAVAIL: no socket; EINVAL: relative path; ENAMETOOLONG).
int peer_socket_path(uint32_t peer, std::string* out) {
    if (peer == VORN_PEER_NONE) return ENOENT;
    peer_s record{};
    if (!peers_lookup(&record, static_cast<int>(peer))) return ENOENT;
    if (!record.has_socket) return EADDRNOTAVAIL;
    const std::string raw(record.socket_path,
                          strnlen(record.socket_path, sizeof record.socket_path));
    if (raw.empty()) return EADDRNOTAVAIL;
    if (raw[0] != '/') return EINVAL;
    std::string resolved = devpaths::resolve(raw);
    // The path and its NUL must fit; a path is never cut short.
    if (resolved.size() > cp::kUnixPathMax) return ENAMETOOLONG;
    *out = std::move(resolved);
    return 0;
}

int cached_peer_path(vorn_handle* h, uint32_t peer, const std::string** out) {
    auto it = h->peer_paths.find(peer);
    if (it == h->peer_paths.end()) {
        std::string path;
        const int rc = peer_socket_path(peer, &path);
        if (rc != 0) return rc;
        it = h->peer_paths.emplace(peer, std::move(path)).first;
    }
    *out = &it->second;
    return 0;
}

// `path` fits: peer_socket_path refused every one that does not.
socklen_t make_address(const std::string& path, sockaddr_un* addr) {
    (void)cp::fill_unix_address(path, *addr);
    return cp::unix_address_length(path);
}

// Removes a socket file that no live peer answers on. 0 when the path is free
// for bind, otherwise an errno code.
int clear_stale_socket(const std::string& path, vorn_log_fn hook) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISSOCK(st.st_mode)) {
        log_line(hook, VORN_LOG_ERR, "vorn: %s exists and is not a socket; remove it",
                 path.c_str());
        return EADDRINUSE;
    }
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return errno;
    sockaddr_un addr;
    const socklen_t addr_len = make_address(path, &addr);
    const int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), addr_len);
    const int err = errno;
    close(probe);
    if (rc == 0 || err == EPROTOTYPE) {
        log_line(hook, VORN_LOG_ERR, "vorn: a running peer is bound at %s", path.c_str());
        return EADDRINUSE;
    }
    if (err == ENOENT) return 0;  // went away meanwhile
    if (err != ECONNREFUSED) return err;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

void discard(vorn_handle* h, const char* why, long long detail) {
    log_line(h->log, VORN_LOG_WARNING, "vorn: peer %u discarded a datagram: %s (%lld)", h->own_id,
             why, detail);
}

// Reads one datagram without waiting. 1: a request was queued; 0: a datagram
// was discarded; -1: nothing to read; -2: error, code in *err.
int receive_one(vorn_handle* h, int* err) {
    sockaddr_un from;
    iovec iov{h->rx.data(), h->rx.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = recvmsg(h->fd, &mh, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
        *err = errno;
        return -2;
    }
    if (mh.msg_flags & MSG_TRUNC) {
        discard(h, "larger than header and maximum payload", static_cast<long long>(n));
        return 0;
    }
    const size_t size = static_cast<size_t>(n);
    if (size < kHeaderBytes) {
        discard(h, "shorter than the header, bytes", static_cast<long long>(n));
        return 0;
    }
    vorn_wire_header_t hdr;
    std::memcpy(&hdr, h->rx.data(), kHeaderBytes);
    if (hdr.magic != VORN_WIRE_MAGIC) {
        discard(h, "bad magic", static_cast<long long>(hdr.magic));
        return 0;
    }
    if (hdr.version != VORN_WIRE_VERSION) {
        discard(h, "unsupported version", hdr.version);
        return 0;
    }
    if (hdr.payload_len != size - kHeaderBytes) {
        discard(h, "payload length does not match the datagram, declared",
                static_cast<long long>(hdr.payload_len));
        return 0;
    }
    if (hdr.dst_peer != h->own_id) {
        discard(h, "addressed to another peer", static_cast<long long>(hdr.dst_peer));
        return 0;
    }
    // The source named in the header must be the socket it came from.
    const std::string sender = cp::unix_address_path(from, mh.msg_namelen);
    const std::string* expected = nullptr;
    const bool was_cached = h->peer_paths.count(hdr.src_peer) != 0;
    bool genuine =
        !sender.empty() && cached_peer_path(h, hdr.src_peer, &expected) == 0 && *expected == sender;
    if (!genuine && was_cached && !sender.empty()) {
        // The directory may have changed since the path was cached.
        h->peer_paths.erase(hdr.src_peer);
        genuine = cached_peer_path(h, hdr.src_peer, &expected) == 0 && *expected == sender;
    }
    if (!genuine) {
        discard(h, "sender is not bound at the socket of source peer",
                static_cast<long long>(hdr.src_peer));
        return 0;
    }
    auto* msg = new vorn_msg;
    msg->src = hdr.src_peer;
    msg->cmd = hdr.cmd;
    msg->len = hdr.payload_len;
    msg->payload.assign(h->rx.begin() + kHeaderBytes, h->rx.begin() + static_cast<long>(size));
    msg->payload.push_back(0);
    h->pending.push_back(msg);
    return 1;
}

}  // namespace

extern "C" {

void vorn_log_null(int, const char*, ...) {}

int vorn_opts_init(vorn_opts_t* opts, int version) {
    if (!opts || version != 1) return EINVAL;
    std::memset(opts, 0, sizeof *opts);
    opts->version = 1;
    opts->own_peer_id = VORN_PEER_NONE;
    opts->log = &vorn_log_null;
    opts->send_timeout_ms = 0;
    return 0;
}

vorn_result_t vorn_init(int a, int b, const vorn_opts_t* opts) {
    if (!opts) return fail(EINVAL);
    const vorn_log_fn hook = opts->log;
    if (a != 1 || b != 1 || opts->version != 1) {
        log_line(hook, VORN_LOG_ERR, "vorn_init: unsupported arguments (%d, %d, version %u)", a, b,
                 opts->version);
        return fail(EINVAL);
    }
    if (opts->own_peer_id == VORN_PEER_NONE) {
        log_line(hook, VORN_LOG_ERR, "vorn_init: own peer id not set in the options");
        return fail(EINVAL);
    }
    std::string path;
    int rc = peer_socket_path(opts->own_peer_id, &path);
    if (rc != 0) {
        log_line(hook, VORN_LOG_ERR, "vorn_init: no usable socket for peer %u in %s: %s",
                 opts->own_peer_id, devpaths::resolve(devpaths::kPeersFile).c_str(),
                 std::strerror(rc));
        return fail(rc);
    }

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errno);
    const int buffer = kSocketBufferBytes;
    // The kernel may grant less; VORN_MAX_PAYLOAD stays well below its limits.
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

    rc = clear_stale_socket(path, hook);
    sockaddr_un addr;
    const socklen_t addr_len = make_address(path, &addr);
    if (rc == 0 && bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) rc = errno;
    struct stat st {};
    if (rc == 0 && lstat(path.c_str(), &st) != 0) rc = errno;
    if (rc != 0) {
        log_line(hook, VORN_LOG_ERR, "vorn_init: cannot bind peer %u at %s: %s", opts->own_peer_id,
                 path.c_str(), std::strerror(rc));
        close(fd);
        return fail(rc);
    }

    auto* h = new vorn_handle;
    h->fd = fd;
    h->own_id = opts->own_peer_id;
    h->path = path;
    h->dev = st.st_dev;
    h->ino = st.st_ino;
    h->log = hook;
    h->rx.resize(kHeaderBytes + VORN_MAX_PAYLOAD + 1);
    h->peer_paths.emplace(h->own_id, std::move(path));
    return vorn_result_t{true, reinterpret_cast<uint64_t>(h)};
}

vorn_result_t vorn_io_loop(vorn_handle_t h, int timeout_ms) {
    if (!h) return fail(EINVAL);
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        // Take in what is queued, up to kMaxPending requests.
        int discarded = 0;
        while (h->pending.size() < kMaxPending && discarded < kDiscardBurst) {
            int err = 0;
            const int r = receive_one(h, &err);
            if (r == -2) {
                log_line(h->log, VORN_LOG_ERR, "vorn_io_loop: receive on %s failed: %s",
                         h->path.c_str(), std::strerror(err));
                return fail(err);
            }
            if (r == -1) break;
            if (r == 0) ++discarded;
        }
        if (!h->pending.empty()) return vorn_result_t{true, h->pending.size()};

        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left = deadline - clock::now();
            if (left <= clock::duration::zero()) return vorn_result_t{true, 0};
            // Round up so that the wait is never shorter than asked.
            wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        if (discarded >= kDiscardBurst) continue;  // more may be queued
        pollfd pfd{h->fd, POLLIN, 0};
        const int rc = poll(&pfd, 1, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            log_line(h->log, VORN_LOG_ERR, "vorn_io_loop: poll on %s failed: %s", h->path.c_str(),
                     std::strerror(err));
            return fail(err);
        }
        if (rc == 0) return vorn_result_t{true, 0};
        if (pfd.revents & POLLNVAL) return fail(EBADF);
    }
}

vorn_msg_t* vorn_msg_request_pull(vorn_handle_t h) {
    if (!h) return nullptr;
    for (int i = 0; h->pending.empty() && i < kDiscardBurst; ++i) {
        int err = 0;
        if (receive_one(h, &err) < 0) break;
    }
    if (h->pending.empty()) return nullptr;
    vorn_msg* msg = h->pending.front();
    h->pending.pop_front();
    return msg;
}

int vorn_msg_get_cmd(const vorn_msg_t* msg) {
    return msg ? msg->cmd : 0;
}

uint32_t vorn_msg_get_src(const vorn_msg_t* msg) {
    return msg ? msg->src : VORN_PEER_NONE;
}

void* vorn_msg_data(vorn_msg_t* msg, size_t* len) {
    if (!msg) {
        if (len) *len = 0;
        return nullptr;
    }
    if (len) *len = msg->len;
    return msg->payload.data();
}

void vorn_msg_free(vorn_msg_t* msg) {
    delete msg;
}

vorn_result_t vorn_deinit(vorn_handle_t h) {
    if (!h) return fail(EINVAL);
    int err = 0;
    if (close(h->fd) != 0) err = errno;
    // Remove the socket file only when it is still ours: a peer that took the
    // path over after us keeps its socket.
    struct stat st {};
    if (lstat(h->path.c_str(), &st) == 0 && st.st_dev == h->dev && st.st_ino == h->ino)
        unlink(h->path.c_str());
    for (vorn_msg* msg : h->pending) delete msg;
    delete h;
    if (err != 0) return fail(err);
    return vorn_result_t{true, 0};
}

vorn_result_t vorn_msg_send(vorn_handle_t h, uint32_t dst, int cmd, const void* payload,
                            size_t len) {
    if (!h) return fail(EINVAL);
    if (len > VORN_MAX_PAYLOAD) return fail(EMSGSIZE);
    if (!payload && len > 0) return fail(EINVAL);
    const std::string* path = nullptr;
    const int rc = cached_peer_path(h, dst, &path);
    if (rc != 0) return fail(rc);

    vorn_wire_header_t hdr{};
    hdr.magic = VORN_WIRE_MAGIC;
    hdr.version = VORN_WIRE_VERSION;
    hdr.flags = 0;
    hdr.src_peer = h->own_id;
    hdr.dst_peer = dst;
    hdr.cmd = cmd;
    hdr.payload_len = static_cast<uint32_t>(len);

    sockaddr_un addr;
    const socklen_t addr_len = make_address(*path, &addr);
    iovec iov[2] = {{&hdr, kHeaderBytes}, {const_cast<void*>(payload), len}};
    msghdr mh{};
    mh.msg_name = &addr;
    mh.msg_namelen = addr_len;
    mh.msg_iov = iov;
    mh.msg_iovlen = len > 0 ? 2 : 1;
    if (sendmsg(h->fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        const int err = errno == EWOULDBLOCK ? EAGAIN : errno;
        // The peer may have moved; read the directory again next time.
        if (err == ENOENT || err == ECONNREFUSED) h->peer_paths.erase(dst);
        return fail(err);
    }
    return vorn_result_t{true, len};
}

}  // extern "C"
