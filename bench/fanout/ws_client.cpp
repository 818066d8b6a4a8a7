// The client side of WebSocket for the benchmark: the opening handshake,
// masked request frames, and the reading of a server's frames.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fanout.h"

namespace fanout {

namespace {

// Messages larger than this are a fault of the server (events are small).
constexpr uint64_t kMaxMessage = 64u << 20;
constexpr unsigned char kMaskKey[4] = {0x3a, 0x91, 0x5c, 0xe7};

bool wait_readable(int fd, int timeout_ms) {
    pollfd pf{fd, POLLIN, 0};
    return ::poll(&pf, 1, timeout_ms) > 0;
}

}  // namespace

int ws_connect(int port, const std::string& path, std::string& rest, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = "connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: ZmFub3V0LWJlbmNoLWtleQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!write_all(fd, req.data(), req.size())) {
        error = "cannot send the WebSocket upgrade";
        ::close(fd);
        return -1;
    }
    std::string in;
    char buf[4096];
    for (;;) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            if (in.compare(0, 12, "HTTP/1.1 101") != 0) {
                error = "upgrade refused: " + in.substr(0, in.find("\r\n"));
                ::close(fd);
                return -1;
            }
            rest = in.substr(end + 4);
            return fd;
        }
        if (in.size() > 16384 || !wait_readable(fd, 15000)) {
            error = "no answer to the WebSocket upgrade within 15 s";
            ::close(fd);
            return -1;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            error = "the server closed the connection during the upgrade";
            ::close(fd);
            return -1;
        }
        in.append(buf, static_cast<size_t>(n));
    }
}

void ws_append_frame(std::string& out, const char* p, size_t n, bool zero_key) {
    unsigned char h[14];
    size_t hn = 0;
    h[hn++] = 0x81;  // FIN, text
    if (n < 126) {
        h[hn++] = static_cast<unsigned char>(0x80 | n);
    } else if (n <= 0xffff) {
        h[hn++] = 0x80 | 126;
        h[hn++] = static_cast<unsigned char>(n >> 8);
        h[hn++] = static_cast<unsigned char>(n);
    } else {
        h[hn++] = 0x80 | 127;
        for (int i = 7; i >= 0; --i) h[hn++] = static_cast<unsigned char>(uint64_t{n} >> (8 * i));
    }
    for (int i = 0; i < 4; ++i) h[hn++] = zero_key ? 0 : kMaskKey[i];
    out.append(reinterpret_cast<const char*>(h), hn);
    const size_t at = out.size();
    out.append(p, n);
    if (!zero_key)
        for (size_t i = 0; i < n; ++i)
            out[at + i] = static_cast<char>(out[at + i] ^ kMaskKey[i % 4]);
}

bool ws_feed(subscriber& s, const char* data, size_t n,
             const std::function<bool(const char*, size_t)>& on_text, std::string& why) {
    read_view view(s, data, n);
    const char* p = view.data();
    const size_t len = view.size();
    size_t pos = 0;
    bool ok = true;
    while (ok && len - pos >= 2) {
        const auto* h = reinterpret_cast<const unsigned char*>(p + pos);
        if (h[1] & 0x80) {
            why = "a masked frame from the server";
            return false;
        }
        if (h[0] & 0x70) {
            why = "a frame with reserved bits set (an extension nobody agreed on)";
            return false;
        }
        uint64_t size = h[1] & 0x7f;
        size_t hn = 2;
        if (size == 126) {
            if (len - pos < 4) break;
            size = (uint64_t{h[2]} << 8) | h[3];
            hn = 4;
        } else if (size == 127) {
            if (len - pos < 10) break;
            size = 0;
            for (int i = 0; i < 8; ++i) size = (size << 8) | h[2 + i];
            hn = 10;
        }
        if (size > kMaxMessage) {
            why = "a frame of " + std::to_string(size) + " bytes";
            return false;
        }
        if (len - pos - hn < size) break;
        const char* payload = p + pos + hn;
        const bool fin = (h[0] & 0x80) != 0;
        const unsigned op = h[0] & 0x0f;
        pos += hn + static_cast<size_t>(size);
        switch (op) {
            case 1:
            case 2:
                if (s.in_message) {
                    why = "a new message inside a fragmented one";
                    return false;
                }
                if (fin) {
                    ok = on_text(payload, static_cast<size_t>(size));
                } else {
                    s.message.assign(payload, static_cast<size_t>(size));
                    s.in_message = true;
                }
                break;
            case 0:
                if (!s.in_message) {
                    why = "a continuation frame outside a message";
                    return false;
                }
                s.message.append(payload, static_cast<size_t>(size));
                if (s.message.size() > kMaxMessage) {
                    why = "a message over " + std::to_string(kMaxMessage) + " bytes";
                    return false;
                }
                if (fin) {
                    s.in_message = false;
                    ok = on_text(s.message.data(), s.message.size());
                    s.message.clear();
                }
                break;
            case 8:
                why = "a close frame from the server";
                return false;
            case 9:
            case 10:
                ++s.foreign;
                break;
            default:
                why = "a frame with opcode " + std::to_string(op);
                return false;
        }
    }
    view.keep(pos);
    return ok;
}

bool ws_read_message(subscriber& s, std::string& out, std::string& error) {
    bool got = false;
    auto take = [&](const char* p, size_t n) {
        out.assign(p, n);
        got = true;
        return false;  // one message at a time
    };
    // What is already buffered first.
    if (!s.pending.empty()) {
        std::string buffered;
        buffered.swap(s.pending);
        if (!ws_feed(s, buffered.data(), buffered.size(), take, error) && !got) return false;
        if (got) return true;
    }
    char buf[16 * 1024];
    while (!got) {
        if (!wait_readable(s.fd, 15000)) {
            error = "no message from the server within 15 s";
            return false;
        }
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            error = "the server closed the connection";
            return false;
        }
        if (!ws_feed(s, buf, static_cast<size_t>(n), take, error) && !got) return false;
    }
    return true;
}

}  // namespace fanout
