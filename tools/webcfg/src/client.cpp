#include "client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "client_stream.h"
#include "mgr_api2.h"
#include "unix_socket.h"

namespace webcfg {

namespace {
using client_stream::kDelimiter;
using client_stream::kDelimiterSize;

static_assert(kMaxText == mgrapi2::kMaxAnswerBytes + client_stream::kMaxRequestSize,
              "a reply: the longest management answer and the longest request's id");
}  // namespace

client::~client() {
    if (fd_ >= 0) ::close(fd_);
}

target_kind parse_target(const std::string& target, sockaddr_in& tcp, std::string& error) {
    const auto colon = target.rfind(':');
    if (target.find('/') != std::string::npos || colon == std::string::npos)
        return target_kind::unix_path;
    std::string host = target.substr(0, colon);
    if (host == "tcp" || host.empty() || host == "localhost") host = "127.0.0.1";
    const std::string digits = target.substr(colon + 1);
    const bool numeric = !digits.empty() && digits.size() <= 5 &&
                         digits.find_first_not_of("0123456789") == std::string::npos;
    const long port = numeric ? std::strtol(digits.c_str(), nullptr, 10) : 0;
    tcp = sockaddr_in{};
    tcp.sin_family = AF_INET;
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &tcp.sin_addr) != 1) {
        error = "--socket " + target +
                ": expected a socket PATH, or HOST:PORT with an IPv4 HOST or localhost "
                "(webconfigd's --tcp-port, e.g. 127.0.0.1:7000)";
        return target_kind::bad;
    }
    tcp.sin_port = htons(static_cast<uint16_t>(port));
    return target_kind::tcp;
}

bool client::connect(const std::string& target, std::string& error) {
    sockaddr_in addr{};
    const target_kind kind = parse_target(target, addr, error);
    if (kind == target_kind::bad) return false;
    tcp_ = kind == target_kind::tcp;
    if (tcp_) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return true;
    } else {
        sockaddr_un un;
        if (!cp::fill_unix_address(target, un, &error)) return false;
        fd_ = cp::connect_unix(target).release();
        if (fd_ >= 0) return true;
    }
    error = "cannot connect to " + target + ": " + std::strerror(errno) +
            " (is webconfigd running? see --socket)";
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
}

bool client::send(const std::string& text, std::string& error) {
    std::string frame = text;
    frame.append(kDelimiter, kDelimiterSize);
    size_t off = 0;
    while (off < frame.size()) {
        const ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::string("sending to webconfigd failed: ") + std::strerror(errno);
            return false;
        }
        // The kernel may take only part of the frame, and the next round sends what remains.
        off += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> client::take_buffered() {
    const auto at = buf_.find(kDelimiter, start_, kDelimiterSize);
    if (at == std::string::npos) return std::nullopt;
    // Texts are taken from start_ on; the buffer is compacted only before
    // it grows, so a burst of texts costs no move per text.
    std::string text = buf_.substr(start_, at - start_);
    start_ = at + kDelimiterSize;
    if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    }
    return text;
}

bool client::over_limit() {
    // Only a buffer past the limit is searched: the delimiter of a text of
    // kMaxText bytes has come whole by then.
    if (buf_.size() - start_ < kMaxText + kDelimiterSize) return false;
    const auto at = buf_.find(kDelimiter, start_, kDelimiterSize);
    if (at != std::string::npos && at - start_ <= kMaxText) return false;
    broken_ = "webconfigd sent a text longer than " + std::to_string(kMaxText) +
              " bytes without its delimiter (the limit of one reply or event); connection "
              "dropped";
    std::string().swap(buf_);
    start_ = 0;
    ::shutdown(fd_, SHUT_RDWR);
    return true;
}

int client::read_some(int flags, std::string& error) {
    if (!broken_.empty()) {
        error = broken_;
        return -1;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, flags);
        if (n == 0) {
            error = "webconfigd closed the connection";
            // webconfigd's HTTP server drops a request that is no HTTP
            // without a word, before anything else was read.
            if (tcp_ && !received_)
                error +=
                    " before answering (is this its HTTP port? --socket takes its client "
                    "socket or its --tcp-port, not the console's --http port)";
            return -1;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            error = std::string("receiving from webconfigd failed: ") + std::strerror(errno);
            return -1;
        }
        received_ = true;
        if (start_ > 0) {
            buf_.erase(0, start_);
            start_ = 0;
        }
        buf_.append(chunk, static_cast<size_t>(n));
        if (over_limit()) {
            error = broken_;
            return -1;
        }
        return 1;
    }
}

bool client::read_available(std::string& error) {
    error.clear();
    return read_some(MSG_DONTWAIT, error) >= 0;
}

std::optional<std::string> client::receive(std::chrono::milliseconds timeout, std::string& error,
                                           int wake_fd) {
    error.clear();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto text = take_buffered()) return text;
        int wait_ms = -1;
        if (timeout.count() >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            wait_ms = static_cast<int>(left.count());
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int r = ::poll(p, wake_fd >= 0 ? 2 : 1, wait_ms);
        if (r < 0) {
            if (errno == EINTR) {
                error = "interrupted";
                return std::nullopt;
            }
            error = std::string("poll failed: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (r == 0) return std::nullopt;
        if (wake_fd >= 0 && (p[1].revents & POLLIN) &&
            !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            error = "woken";
            return std::nullopt;
        }
        if (read_some(0, error) < 0) return std::nullopt;
    }
}

}  // namespace webcfg
