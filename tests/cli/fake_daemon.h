#pragma once
// A stand-in for webconfigd on a UNIX socket in the test root: accepts one
// connection at a time and hands each to `serve` on its own thread, so that
// a test can play a peer that webconfigd never is (one that sends an
// endless text, say).
//
// Thread rules: construct and destroy on one thread; `serve` runs on the
// server's thread; connections() and first_sent() from any thread.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "client_stream.h"
#include "test_support.h"
#include "unix_socket.h"

namespace fakedaemon {

class fake_daemon {
  public:
    // `serve` gets the connection's fd, the counter of the bytes it sent
    // and the flag that says the server is stopping.
    using server =
        std::function<void(int fd, std::atomic<size_t>& sent, const std::atomic<bool>& stopping)>;

    fake_daemon(const std::string& name, server serve)
        : path_(testsupport::root() + "/" + name + ".sock"), serve_(std::move(serve)) {
        ::unlink(path_.c_str());
        listener_ = cp::listen_unix(path_);
        thread_ = std::thread([this] { run(); });
    }
    ~fake_daemon() {
        stop_.store(true);
        thread_.join();
        ::unlink(path_.c_str());
    }
    fake_daemon(const fake_daemon&) = delete;
    fake_daemon& operator=(const fake_daemon&) = delete;

    const std::string& path() const { return path_; }
    bool listening() const { return static_cast<bool>(listener_); }
    size_t connections() const { return connections_.load(); }
    // Bytes written on the first connection.
    size_t first_sent() const { return first_sent_.load(); }

    // Writes `text` again and again until the peer is gone (or the server
    // stops): a text whose delimiter never comes.
    static void endless_text(int fd, std::atomic<size_t>& sent, const std::atomic<bool>& stopping) {
        const std::string chunk(65536, 'a');
        while (!stopping.load()) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return;
            sent.fetch_add(static_cast<size_t>(n));
        }
    }

    // Reads one request (up to its delimiter), answers `reply` and waits
    // for the client to close.
    static server answer_once(std::string reply) {
        return [reply](int fd, std::atomic<size_t>& sent, const std::atomic<bool>& stopping) {
            std::string in;
            char buf[4096];
            bool answered = false;
            while (!stopping.load()) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                in.append(buf, static_cast<size_t>(n));
                if (answered || in.find(client_stream::kDelimiter) == std::string::npos) continue;
                const std::string out = reply + client_stream::kDelimiter;
                if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) > 0)
                    sent.fetch_add(out.size());
                answered = true;
            }
        };
    }

  private:
    void run() {
        while (!stop_.load() && listener_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::atomic<size_t> sent{0};
            serve_(fd, sent, stop_);
            if (connections_.load() == 0) first_sent_.store(sent.load());
            connections_.fetch_add(1);
            ::close(fd);
        }
    }

    std::string path_;
    server serve_;
    cp::unique_fd listener_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> connections_{0};
    std::atomic<size_t> first_sent_{0};
    std::thread thread_;
};

}  // namespace fakedaemon
