#pragma once
// Channels that record what is written to them, on the project's own event
// layer: a channel transport (an extension of that layer) keeps every write.
// libhv/recording_channel.h offers the same for libhv, without on_write;
// the build puts the folder of its event library on the include path.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hv/Channel.h"

namespace coretest {

// A channel transport that keeps every write; "closed" refuses writes.
class recording_transport : public hv::ChannelBackend {
  public:
    int write(const void* data, int size) override {
        if (!open_.load()) return -1;
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.emplace_back(static_cast<const char*>(data), static_cast<size_t>(size));
        if (on_write) on_write();
        return size;
    }
    void close() override { open_.store(false); }
    std::string peeraddr() const override { return "test"; }
    bool isOpened() const override { return open_.load(); }

    std::vector<std::string> writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

    // Called after each accepted write (set before use).
    std::function<void()> on_write;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> writes_;
    std::atomic<bool> open_{true};
};

struct test_channel {
    std::shared_ptr<recording_transport> transport;
    std::shared_ptr<hv::SocketChannel> channel;
};

inline test_channel make_channel(uint32_t id) {
    test_channel t;
    t.transport = std::make_shared<recording_transport>();
    t.channel = std::make_shared<hv::SocketChannel>(t.transport, id);
    return t;
}

}  // namespace coretest
