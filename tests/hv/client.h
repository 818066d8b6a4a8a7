#pragma once
// A blocking test client for the servers under test, with bounded waits.

#include <chrono>
#include <string>

namespace hvtest {

class Client {
  public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

    // Connects to a UNIX-domain path or to 127.0.0.1:port; false on failure.
    bool connectUnix(const std::string& path);
    bool connectTcp(int port, int rcvbuf = 0);

    bool sendAll(const std::string& bytes);
    // Reads until `n` bytes arrived or `timeout` passed; returns what came.
    std::string readSome(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the peer closed (EOF or reset) within `timeout`; data that
    // arrives first is discarded.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace hvtest
