#pragma once
// A blocking client of webconfigd: connects to its UNIX socket or loopback
// TCP port and exchanges texts framed by the delimiter 05 07 07 05.
//
// Thread rules: one thread at a time per client.

#include <chrono>
#include <optional>
#include <string>

struct sockaddr_in;

namespace webcfg {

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
    // connection ended or failed (error says so). A negative timeout waits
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
    int fd_ = -1;
    bool tcp_ = false;
    bool received_ = false;  // any byte came from the peer
    std::string buf_;
    size_t start_ = 0;  // where the next text begins in buf_
};

}  // namespace webcfg
