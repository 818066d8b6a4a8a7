#pragma once
// Helpers of the event intake tests: a host loop, subscribed client channels
// that are real socket connections read by the test, publishers connected
// to the plug-in's sockets.
//
// Thread rules: every helper belongs to the test's thread; channels are
// written by the plug-in from its server threads.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "alarm-records.h"
#include "client_stream.h"
#include "config-plugin.h"
#include "device_paths.h"
#include "hv/Channel.h"
#include "hv/EventLoopThread.h"
#include "plugin_environment.h"
#include "socket_channel.h"
#include "socket_read.h"
#include "test_support.h"
#include "unix_socket.h"

namespace intake {

inline const std::string kDelimiter(client_stream::kDelimiter, client_stream::kDelimiterSize);

// What each publisher writes for one message.
inline std::string alarm_message(const std::string& text) {
    return text + std::string(1, '\0');
}
inline std::string mgr_api_message(const std::string& text) {
    return text + std::string(1, '\n');
}
inline std::string maep_message(uint16_t command, const std::vector<uint8_t>& payload = {}) {
    const auto record = records::build_message(command, payload);
    return std::string(record.begin(), record.end());
}

using testsupport::read_until;

// Error lines of the event library's logger (level 4) holding `text`; an
// error line is echoed at debug level too, which this leaves out.
inline size_t errors(const testsupport::LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const auto& line : log.matching(testsupport::LogCapture::Line::kLogger, text))
        n += line.level == 4;
    return n;
}

// True when `fd` has nothing to read (or is at its end) within `wait`.
inline bool nothing_to_read(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

// The host's event loop, running on a thread of its own.
struct HostLoop {
    mutable hv::EventLoopThread thread;  // libhv's loop() is not const
    HostLoop() { thread.start(true); }
    ~HostLoop() { thread.stop(true); }
    const hv::EventLoopPtr& loop() const { return thread.loop(); }
};

// A subscribed client: a socket channel over one end of a socketpair,
// served by the host loop; the test reads the other end.
class Subscriber {
  public:
    Subscriber(const hv::EventLoopPtr& loop, uint32_t id, const int* sid) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        peer_ = fds[1];
        channel = testsupport::make_socket_channel(loop, fds[0], id);
        if (sid) {
            auto context = std::make_shared<subscriberContext>();
            context->sid = *sid;
            channel->setContextPtr(context);
        }
    }
    ~Subscriber() {
        channel->close();
        ::close(peer_);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Reads until `count` whole messages have come (or the timeout passed)
    // and returns the whole messages read; a partial one is kept for later.
    std::vector<std::string> read_frames(
        size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pending_ += read_until(
            peer_, [&](const std::string& got) { return whole(pending_ + got) >= count; }, timeout);
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t at; (at = pending_.find(kDelimiter, start)) != std::string::npos;
             start = at + kDelimiter.size())
            out.push_back(pending_.substr(start, at - start));
        pending_.erase(0, start);
        return out;
    }
    // Reads messages until one equals `marker` (included) or none comes.
    std::vector<std::string> read_frames_upto(const std::string& marker) {
        std::vector<std::string> out;
        while (out.empty() || out.back() != marker) {
            auto got = read_frames(1);
            if (got.empty()) break;
            for (auto& f : got) out.push_back(std::move(f));
        }
        return out;
    }
    // Bytes read and not yet returned as a whole message.
    const std::string& partial() const { return pending_; }
    int peer() const { return peer_; }

    std::shared_ptr<hv::SocketChannel> channel;

  private:
    static size_t whole(const std::string& s) {
        size_t n = 0;
        for (size_t at = 0; (at = s.find(kDelimiter, at)) != std::string::npos;
             at += kDelimiter.size())
            ++n;
        return n;
    }
    int peer_ = -1;
    std::string pending_;
};

// A publisher: a client of one of the plug-in's sockets.
class Publisher {
  public:
    explicit Publisher(const char* device_path) {
        fd_ = cp::connect_unix(devpaths::resolve(device_path)).release();
        connected_ = fd_ >= 0;
    }
    ~Publisher() { close(); }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Reads the 4-byte greeting (or what comes within `timeout`).
    std::string greeting(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return read_until(
            fd_, [](const std::string& got) { return got.size() >= 4; }, timeout);
    }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // True when the server closed the connection (end of stream or reset)
    // within `timeout`; what the greeting left unread is skipped.
    bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char c[256];
            const ssize_t n = ::recv(fd_, c, sizeof c, 0);
            if (n <= 0) return true;
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace intake

namespace intake {

// A plug-in whose publisher servers run in the private device root, with
// subscribed channels that the test reads.
class IntakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reload_deadline.store(0);
        start_plugin();
    }
    void TearDown() override {
        plugin_.reset();
        subscribers_.clear();
    }

    void start_plugin() {
        plugin_ = std::make_unique<config_plugin>();
        plugin_->event_loop = host_.loop();
        plugin_->init_subscriber(host_.loop());
    }
    // Starts the plug-in again with a cap of `cap` publisher connections
    // per socket (the variable is unset again once it has been read).
    void restart_with_publisher_cap(const char* cap) {
        plugin_.reset();
        ASSERT_EQ(::setenv(plugin_environment::kMaxPublishers, cap, 1), 0);
        start_plugin();
        ::unsetenv(plugin_environment::kMaxPublishers);
    }

    // A registered client channel with id `id`, subscribed as session `sid`
    // (none: a registered channel without a subscriber context).
    Subscriber& subscribe(uint32_t id, const int* sid) {
        subscribers_.push_back(std::make_unique<Subscriber>(host_.loop(), id, sid));
        plugin_->add_channel(subscribers_.back()->channel);
        return *subscribers_.back();
    }
    Subscriber& subscribe(uint32_t id, int sid) { return subscribe(id, &sid); }

    HostLoop host_;
    std::unique_ptr<config_plugin> plugin_;
    std::vector<std::unique_ptr<Subscriber>> subscribers_;
};

}  // namespace intake
