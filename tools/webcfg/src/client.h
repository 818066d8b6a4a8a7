#pragma once
// A blocking client of webconfigd: connects to its UNIX socket or loopback
// TCP port and exchanges texts framed by the delimiter 05 07 07 05.
//
// Thread rules: one thread at a time per client.

#include <chrono>
#include <optional>
#include <string>

namespace webcfg {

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
    // without end.
    std::optional<std::string> receive(std::chrono::milliseconds timeout, std::string& error);
    // The fd, for poll() together with other descriptors.
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string buf_;
    size_t start_ = 0;  // where the next text begins in buf_
};

}  // namespace webcfg
