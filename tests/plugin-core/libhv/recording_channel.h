#pragma once
// Channels that record what is written to them, on libhv: a real socket
// channel over one end of a socketpair, served by a loop of the test binary;
// writes() reads the other end and cuts the bytes after each client
// delimiter. Every write of the plug-in to a client is one chunk that ends
// with the delimiter, so the chunks are the writes. (asio/recording_channel.h
// has the same for the project's layer, with on_write as well: libhv writes
// straight to the socket and offers no hook there.)
//
// Thread rules: writes() any thread.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "hv/Channel.h"
#include "hv/EventLoopThread.h"
#include "socket_channel.h"

namespace coretest {

// The loop of every recording channel: started before the first test (so
// that its start-up lines fall in no test's log capture), left running until
// the process ends.
inline const hv::EventLoopPtr& recording_loop() {
    static hv::EventLoopThread* thread = [] {
        auto* t = new hv::EventLoopThread();
        t->start(true);
        return t;
    }();
    return thread->loop();
}

struct recording_loop_start : ::testing::Environment {
    void SetUp() override { recording_loop(); }
};
inline ::testing::Environment* const recording_loop_environment =
    ::testing::AddGlobalTestEnvironment(new recording_loop_start);

class recording_transport {
  public:
    explicit recording_transport(int peer) : peer_(peer) {}
    ~recording_transport() { ::close(peer_); }
    recording_transport(const recording_transport&) = delete;
    recording_transport& operator=(const recording_transport&) = delete;

    // The frames received so far, oldest first; what was handed to the
    // channel's loop to write (channel_loop.h) has been written first.
    std::vector<std::string> writes() const {
        static const std::string delimiter("\x05\x07\x07\x05", 4);
        if (!recording_loop()->isInLoopThread()) {
            auto written = std::make_shared<std::promise<void>>();
            recording_loop()->queueInLoop([written] { written->set_value(); });
            EXPECT_EQ(written->get_future().wait_for(std::chrono::seconds(5)),
                      std::future_status::ready);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        char buf[65536];
        for (ssize_t n; (n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            pending_.append(buf, static_cast<size_t>(n));
        for (size_t at; (at = pending_.find(delimiter)) != std::string::npos;) {
            frames_.push_back(pending_.substr(0, at + delimiter.size()));
            pending_.erase(0, at + delimiter.size());
        }
        return frames_;
    }

  private:
    const int peer_;
    mutable std::mutex mutex_;
    mutable std::string pending_;              // guarded by mutex_
    mutable std::vector<std::string> frames_;  // guarded by mutex_
};

struct test_channel {
    std::shared_ptr<recording_transport> transport;
    std::shared_ptr<hv::SocketChannel> channel;
};

// `id` is not used: libhv numbers its channels itself (see socket_channel.h).
inline test_channel make_channel(uint32_t id) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair");
    test_channel t;
    t.transport = std::make_shared<recording_transport>(fds[1]);
    t.channel = testsupport::make_socket_channel(recording_loop(), fds[0], id);
    return t;
}

}  // namespace coretest
