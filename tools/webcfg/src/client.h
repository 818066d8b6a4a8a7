#pragma once
// A blocking client of webconfigd: connects to its UNIX socket or loopback
// TCP port and exchanges texts framed by the delimiter 05 07 07 05.
// A text longer than kMaxText bytes (its delimiter not counted) ends the
// connection: a peer that never sends the delimiter cannot make the
// client hold more than that.
//
// Thread rules: one thread at a time per client.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

struct sockaddr_in;

namespace webcfg {

// The longest text webconfigd sends: a reply carries the management
// service's answer (at most 16 MiB) and the id of its request (the request
// is at most 2 MiB); events are at most 2 MiB. client.cpp checks the sum
// against both limits.
inline constexpr size_t kMaxText = size_t{18} << 20;

enum class target_kind { unix_path, tcp, bad };

// What --socket names: a path (anything with a '/' or without a ':'), or
// HOST:PORT / "tcp:PORT" with an IPv4 HOST or "localhost" (filled into
// `tcp`); bad with `error` saying what is expected.
target_kind parse_target(const std::string& target, sockaddr_in& tcp, std::string& error);

class client {
  public:
    client() = default;
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // `target`: a UNIX socket path, or "tcp:PORT" / "HOST:PORT" for TCP.
    bool connect(const std::string& target, std::string& error);
    bool send(const std::string& text, std::string& error);
    // The next framed text. Nothing on timeout (error empty) or when the
    // connection ended or failed (error says so; a text over kMaxText is
    // such a failure, and every later read fails with the same error). A negative timeout waits
    // without end. A readable `wake_fd` (an eventfd, say; not read here)
    // ends the wait too, with error "woken".
    std::optional<std::string> receive(std::chrono::milliseconds timeout, std::string& error,
                                       int wake_fd = -1);
    // The fd, for poll() together with other descriptors.
    int fd() const { return fd_; }
    // For a caller that polls fd() itself: reads what the socket holds
    // without waiting (false when the connection ended or failed, error
    // says so), then take_buffered() gives the complete texts one by one.
    bool read_available(std::string& error);
    std::optional<std::string> take_buffered();

  private:
    // One recv() with `flags`: 1 read, 0 nothing there (MSG_DONTWAIT), -1
    // ended or failed (error says so).
    int read_some(int flags, std::string& error);
    // After a read: true when the text waiting for its delimiter passed
    // kMaxText; the buffer is then let go and broken_ says why.
    bool over_limit();
    int fd_ = -1;
    bool tcp_ = false;
    bool received_ = false;  // any byte came from the peer
    std::string buf_;
    size_t start_ = 0;    // where the next text begins in buf_
    std::string broken_;  // why the connection was given up by this client
};

}  // namespace webcfg
